#pragma once
// The look-and-feel the main window installs: the base look with dark alert windows (dark panel,
// white text, orange outline).
#include "manager/widgets/BaseLookAndFeel.h"

class CustLookAndFeel : public BaseLookAndFeel {
public:
    CustLookAndFeel();
};
