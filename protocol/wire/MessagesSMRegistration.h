#pragma once
// Every program that uses the SM message classes also links their factory table.
#include "protocol/wire/MessageFactory.h"

ZVG_USE_MESSAGE_FACTORY(SM)
