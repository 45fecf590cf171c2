#pragma once
// Every SM-family message class (family byte 0x23): device services between engines and network
// managers.
#include "protocol/MessagesSMControl.h"
#include "protocol/MessagesSMDeclaration.h"
#include "protocol/MessagesSMDeviceInfo.h"
#include "protocol/MessagesSMEnumeration.h"
#include "protocol/MessagesSMMachine.h"
#include "protocol/MessagesSMSetupData.h"
