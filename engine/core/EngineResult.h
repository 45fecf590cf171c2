#pragma once

// Result codes of the local devices' operations and of the objects they own (outputs, inputs,
// pipes, parameters, controllers, lists, application messages, remote-device requests). One code
// space: 0 is success everywhere, 1, 23 and 30 mean the same in every operation, and the other
// numbers are the operation's own, so several names share one value. The numbers cross the wire
// in replies and are compared by peers: never renumber.
enum class [[nodiscard]] EEngineResult : int {
    kResultOK = 0,
    kResultSent = 0,                          // a smart-connect request went to the link
    kResultNotSent = 1,                       // the frame was not handed to the message link
    kResultNotFound = 2,
    kResultNoPipe = 2,                        // a shared display without its pipe
    kResultWrongClass = 7,
    kResultNoTask = 9,
    kResultOutOfRange = 11,                   // an application payload would pass its limit
    kResultProbingOnly = 13,
    kResultWrongKind = 17,
    kResultWrongEntryKind = 17,
    kResultWrongState = 18,
    kResultNotServiceCode = 20,
    kResultWrongSignalForm = 20,
    kResultNoDestination = 21,
    kResultNullNewEndpoint = 21,
    kResultNoSource = 21,
    kResultNoMemory = 22,
    kResultTooManyDestinations = 23,          // the frame would reach its size limit
    kResultTooManyRecordingDestinations = 24,
    kResultUnreachable = 27,
    kResultTickOutOfRange = 29,
    kResultHeldBack = 30,                     // held back by flow control
    kResultLearnPending = 31,
    kResultLearnRefused = 31,
    kResultNoRole = 32,
    kResultLongToMany = 36,
    kResultPropertyKeyRange = 37,
    kResultNullEndpoint = 38,
    kResultNotPipeEndpoint = 38,
};
using enum EEngineResult;

// The number a reply carries for a result.
constexpr int ToResultCode(EEngineResult result) { return static_cast<int>(result); }
