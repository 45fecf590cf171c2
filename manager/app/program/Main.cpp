// The ZelvorManager program.
#include "manager/app/ZelvorManagerApplication.h"

START_JUCE_APPLICATION(ZelvorManagerApplication)
