#pragma once
// Every SM-family message class (family byte 0x23): device services between engines and network
// managers.
#include "protocol/wire/MessagesSMControl.h"
#include "protocol/wire/MessagesSMDeclaration.h"
#include "protocol/wire/MessagesSMDeviceInfo.h"
#include "protocol/wire/MessagesSMEnumeration.h"
#include "protocol/wire/MessagesSMMachine.h"
#include "protocol/wire/MessagesSMSetupData.h"
