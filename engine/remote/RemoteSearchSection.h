/*
 * Declares the search section the core uses: it holds only a reference to its core and overrides
 * the device searches and the signal hand-off of IRemoteSearchSection, each search call taking a
 * handler and a caller value and returning a request handle.
 */
#pragma once
// The core's search section: the device search (DeviceSearch.cpp) and the signal queries waiting
// for their answer (RemoteQuery.cpp).
#include "engine/core/EngineSections.h"

class CRemoteSearchSection final : public IRemoteSearchSection {
public:
    // Keeps a reference, not a copy, so the core must outlive this section.
    explicit CRemoteSearchSection(CVESKCore& core) : m_core(core) {}

    // Serial and sub-index filters come as min and max pairs; the masks array length is fixed at
    // compile time by kFindMaskCount.
    ZVG::CRequestHandle FindFirstDevice(uint8_t options, const ZVNS::DeviceID& scope,
                                        const uint32_t (&masks)[kFindMaskCount], uint32_t extraFilter,
                                        uint16_t majorFilter, uint16_t minorFilter, uint32_t serialMin,
                                        uint32_t serialMax, uint16_t subIndexMin, uint16_t subIndexMax,
                                        ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler,
                                        uint32_t userValue) override;
    // Takes a cursor in place of the filters given to FindFirstDevice.
    ZVG::CRequestHandle FindPreviousDevice(CFindCursor* cursor,
                                           ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler,
                                           uint32_t userValue) override;
    ZVG::CRequestHandle FindNextDevice(CFindCursor* cursor, ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler,
                                       uint32_t userValue) override;
    bool PassSignalToQueries(const ZVNS::DeviceID& sender, uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2,
                             uint16_t p3, const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint) override;

private:
    CVESKCore& m_core;
};
