#pragma once
// The kinds, flags, identity policies and declaration states of local devices: the names the
// core's facade and its device manager use, without the devices' class.
#include <cstdint>

// Local-device kinds (their engine object type codes).
constexpr uint16_t kKindBaseLocalDevice = 0x100;
constexpr uint16_t kKindMIDI2ZVLocalDevice = 0x101;
constexpr uint16_t kKindZV2MIDILocalDevice = 0x102;
constexpr uint16_t kKindHybridMIDILocalDevice = 0x103;
constexpr uint16_t kKindSharedDisplayLocalDevice = 0x104;
constexpr uint16_t kKindSharedDisplayClientLocalDevice = 0x105;
constexpr uint16_t kKindVMIDILinkInLocalDevice = 0x106;
constexpr uint16_t kKindVMIDILinkOutLocalDevice = 0x107;
constexpr uint16_t kKindVMIDILinkInOutLocalDevice = 0x108;
constexpr uint16_t kKindFirstLocalDevice = kKindBaseLocalDevice;
constexpr uint16_t kKindLastLocalDevice = kKindVMIDILinkInOutLocalDevice;

// Device flags.
constexpr uint32_t kDeviceFlagOption = 0x00000001;
constexpr uint32_t kDeviceFlagCreation8000 = 0x00008000;
constexpr uint32_t kDeviceFlagCreation10000 = 0x00010000;
constexpr uint32_t kDeviceFlagCreation20000 = 0x00020000;
constexpr uint32_t kDeviceFlagPortOption = 0x00080000; // computed by RecomputeAggregates
constexpr uint32_t kDeviceFlagSmartConnectTarget = 0x00400000;
constexpr uint32_t kDeviceFlagSmartConnectSource = 0x00800000;
constexpr uint32_t kDeviceFlagSharedDisplay = 0x01000000;
constexpr uint32_t kDeviceFlagHasSubDevices = 0x02000000;
constexpr uint32_t kDeviceFlagHasOutputs = 0x04000000;
constexpr uint32_t kDeviceFlagOwnSetupData = 0x08000000;
constexpr uint32_t kDeviceFlagMIDIToProtocol = 0x20000000;
constexpr uint32_t kDeviceFlagProtocolToMIDI = 0x40000000;
constexpr uint32_t kDeviceFlagRoot = 0x80000000; // the core's root device; its major is 1

// Identity policies.
constexpr uint32_t kIdentityPolicyFixed = 0;
constexpr uint32_t kIdentityPolicyResolvable = 1;

// Declaration states.
constexpr uint32_t kDeclarationUndeclared = 0;
constexpr uint32_t kDeclarationDeclaring = 1;
constexpr uint32_t kDeclarationDeclared = 2;
