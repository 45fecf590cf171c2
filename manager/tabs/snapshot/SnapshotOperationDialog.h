#pragma once
// The frame the take and recall dialogs share: a log of what the operation does, "Cancel" while it
// runs and "Ok" once it ended, the device selection the user chooses from, the pool of the engine
// requests it has outstanding, and the operation's state. The operation itself runs in the
// derived dialog's asynchronous update, which reads the state; engine results and network events
// on engine threads only store, move the state on and trigger that update. The derived dialog
// registers itself for the network events once it is whole.
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "engine/core/AsyncPool.h"
#include "manager/tabs/snapshot/PopupSelectDevices.h"
#include "manager/widgets/BaseDialogWindow.h"
#include "manager/widgets/PushButton.h"
#include "manager/widgets/TextList.h"

class SnapshotOperationDialog : public BaseDialogWindow,
                                public juce::AsyncUpdater,
                                public ZVNS::IVESK_NotificationHandler {
public:
    static constexpr int kWidth = 500;
    static constexpr int kHeight = 300;
    static constexpr int kLogTop = 30;
    static constexpr int kMargin = 8;
    static constexpr int kLogBottomMargin = 30;
    static constexpr int kButtonWidth = 60;
    static constexpr int kButtonHeight = 20;
    static constexpr int kButtonCentreFromBottom = 14;
    // The disappearance reason of a device the engine looked for and did not find: no change of
    // the network.
    static constexpr uint32_t kReasonNotFound = 48;

    // The states both operations have; each dialog numbers its own others around them.
    enum OperationState {
        kIdle = 0,
        kNetworkChanged = 1,
        kChoose = 4,
    };

    // Runs the dialog until it closes, the operation starting in its first state.
    void Start();

    int GetState() const { return m_state.load(); }
    PopupSelectDevices& GetSelection() { return m_select; }
    TextList& GetLog() { return m_log; }
    PushButton& GetOkButton() { return m_ok; }
    PushButton& GetCancelButton() { return m_cancelButton; }

    // A device that leaves changes the network as one whose identity changes; one the engine looked
    // for and did not find changes nothing.
    void OnDeviceDisappearance(CVESKCore* core, const ZVNS::DeviceID&, uint32_t reason) override;
    void OnNetworkNotification(CVESKCore*, uint32_t, const ZVNS::Endpoint&) override {}
    void OnWarning(CVESKCore*, const ZVNS::Endpoint&, uint16_t, uint16_t, const ZVNS::UTF8String&,
                   const ZVNS::UTF8String&) override
    {
    }

    void resized() override;
    // "Cancel" moves the operation to its cancel state; "Ok" closes the dialog.
    void buttonClicked(juce::Button*) override;

protected:
    // title: the dialog's; selectOk: the selection's confirm button; the operation starts in
    // firstState and "Cancel" moves it to cancelState.
    SnapshotOperationDialog(CVESKCore* core, const juce::String& title, const juce::String& selectOk, int firstState,
                            int cancelState);

    // Moves the operation on; the asynchronous update carries the new state out. Any thread.
    void MoveTo(int state)
    {
        m_state = state;
        triggerAsyncUpdate();
    }
    void Log(const juce::String& line) { m_log.AddLine(line); }

    CVESKCore* m_core;
    ZVNS::AsyncPool m_pool;
    std::atomic<int> m_state{kIdle};
    PopupSelectDevices m_select;
    TextList m_log;
    PushButton m_cancelButton;
    PushButton m_ok;

private:
    const juce::String m_title;
    const int m_firstState;
    const int m_cancelState;
};
