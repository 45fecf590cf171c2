#pragma once
// The frame the take and recall dialogs share: a log of what the operation does, "Cancel" while it
// runs and "Ok" once it ended, and the pool of the engine requests it has outstanding. The
// operation itself runs in the derived dialog's asynchronous update.
#include <juce_gui_basics/juce_gui_basics.h>

#include "engine/core/VESKCore.h"
#include "manager/link/AsyncPool.h"
#include "manager/widgets/BaseDialogWindow.h"
#include "manager/widgets/PushButton.h"
#include "manager/widgets/TextList.h"

class SnapshotOperationDialog : public BaseDialogWindow, public juce::AsyncUpdater {
public:
    static constexpr int kWidth = 500;
    static constexpr int kHeight = 300;
    static constexpr int kLogTop = 30;
    static constexpr int kMargin = 8;
    static constexpr int kLogBottomMargin = 30;
    static constexpr int kButtonWidth = 60;
    static constexpr int kButtonHeight = 20;
    static constexpr int kButtonCentreFromBottom = 14;

    explicit SnapshotOperationDialog(CVESKCore* core);

    TextList& GetLog() { return m_log; }
    PushButton& GetOkButton() { return m_ok; }
    PushButton& GetCancelButton() { return m_cancelButton; }

    void resized() override;
    // "Cancel" asks the operation to stop (OnCancel); "Ok" closes the dialog.
    void buttonClicked(juce::Button*) override;

protected:
    // Called on the message thread when the user presses "Cancel".
    virtual void OnCancel() = 0;
    void Log(const juce::String& line) { m_log.AddLine(line); }

    CVESKCore* m_core;
    AsyncPool m_pool;
    TextList m_log;
    PushButton m_cancelButton;
    PushButton m_ok;
};
