#include "manager/tabs/snapshot/SnapshotOperationDialog.h"

SnapshotOperationDialog::SnapshotOperationDialog(CVESKCore* core)
    : BaseDialogWindow(false, {}, {}),
      m_core(core),
      m_cancelButton("Cancel", "Cancel operation", 0, kButtonWidth, kButtonHeight),
      m_ok("Ok", "Back to the Zelvor Manager main window", 0, kButtonWidth, kButtonHeight)
{
    m_pool.SetEngine(core);
    addAndMakeVisible(m_log);
    addAndMakeVisible(m_cancelButton);
    addChildComponent(m_ok);
    m_cancelButton.addListener(this);
    m_ok.addListener(this);
    setSize(kWidth, kHeight);
}

void SnapshotOperationDialog::resized()
{
    BaseDialogWindow::resized();
    m_log.setBounds(kMargin, kLogTop, getWidth() - 2 * kMargin, getHeight() - kLogTop - kLogBottomMargin);
    for (auto* b : {&m_cancelButton, &m_ok})
        b->setBounds(getWidth() / 2 - kButtonWidth / 2, getHeight() - kButtonCentreFromBottom - kButtonHeight / 2,
                     kButtonWidth, kButtonHeight);
}

void SnapshotOperationDialog::buttonClicked(juce::Button* button)
{
    if (button == &m_cancelButton) {
        OnCancel();
    } else if (button == &m_ok) {
        if (auto* window = FindParentDialogWindow(this))
            window->exitModalState(0);
    } else {
        BaseDialogWindow::buttonClicked(button);
    }
}
