/*
 * Sets up the frame the snapshot dialogs share and drives its operation state. The constructor
 * wires the log and the two buttons, and Start sets the first state before the modal run begins.
 * "Cancel" pushes the cancel state through MoveTo, and "Ok" ends the modal run. Both buttons get
 * the same bounds, and only "Cancel" is visible at first.
 */
#include "manager/tabs/snapshot/SnapshotOperationDialog.h"

SnapshotOperationDialog::SnapshotOperationDialog(CVESKCore* core, const juce::String& title,
                                                 const juce::String& selectOk, int firstState, int cancelState)
    : BaseDialogWindow(false, {}, {}),
      m_core(core),
      m_select(selectOk),
      m_cancelButton("Cancel", "Cancel operation", 0, kButtonWidth, kButtonHeight),
      m_ok("Ok", "Back to the Zelvor Manager main window", 0, kButtonWidth, kButtonHeight),
      m_title(title),
      m_firstState(firstState),
      m_cancelState(cancelState)
{
    // The pool's requests go to the same engine the dialog was built with.
    m_pool.SetEngine(core);
    addAndMakeVisible(m_log);
    addAndMakeVisible(m_cancelButton);
    // addChildComponent adds "Ok" hidden; it takes the spot "Cancel" holds until something makes
    // it visible.
    addChildComponent(m_ok);
    m_cancelButton.addListener(this);
    m_ok.addListener(this);
    setSize(kWidth, kHeight);
}

void SnapshotOperationDialog::Start()
{
    // The state is set and its asynchronous update queued before ShowModal, which only returns
    // once the dialog closes.
    MoveTo(m_firstState);
    BaseDialogWindow::ShowModal(m_title, *this);
}

void SnapshotOperationDialog::OnDeviceDisappearance(CVESKCore* core, const ZVNS::DeviceID&, uint32_t reason)
{
    // Any other reason is handed on as an identity change with empty arguments, so one handler
    // covers both kinds of network change.
    if (reason != kReasonNotFound)
        OnDeviceIdentityChanged(core, {}, {});
}

void SnapshotOperationDialog::resized()
{
    BaseDialogWindow::resized();
    m_log.setBounds(kMargin, kLogTop, getWidth() - 2 * kMargin, getHeight() - kLogTop - kLogBottomMargin);
    // Both buttons are centred on one spot. With 500 by 300 that is x = 250 - 30 = 220 and y = 300
    // - 14 - 10 = 276.
    for (auto* b : {&m_cancelButton, &m_ok})
        b->setBounds(getWidth() / 2 - kButtonWidth / 2, getHeight() - kButtonCentreFromBottom - kButtonHeight / 2,
                     kButtonWidth, kButtonHeight);
}

void SnapshotOperationDialog::buttonClicked(juce::Button* button)
{
    if (button == &m_cancelButton) {
        MoveTo(m_cancelState);
    } else if (button == &m_ok) {
        // ExitModalState(0) ends the run that Start began; without a parent dialog window the
        // click does nothing.
        if (auto* window = FindParentDialogWindow(this))
            window->exitModalState(0);
    } else {
        BaseDialogWindow::buttonClicked(button);
    }
}
