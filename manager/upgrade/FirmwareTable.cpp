/*
 * Supplies the built-in firmware rows; this build returns none.
 */
#include "manager/upgrade/FirmwareTable.h"

namespace ZVBLM {

std::span<const SFirmwareTableRow> GetBuiltInFirmwareRows() { return {}; }

} // namespace ZVBLM
