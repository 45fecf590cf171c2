/*
 * Implements the debug panel's log tab. SpyComponent registers with the engine for its
 * notifications, turns each kind into a short type tag and a line of text, and appends a
 * timestamped item to its log. Every access to the log happens under the engine's lock, taken
 * through CoreLock. Each change triggers an asynchronous update that refreshes the table and
 * scrolls to the last row. The clear button empties the log; the save button opens one file dialog
 * at a time, and a confirmed file receives the log as semicolon-separated lines.
 * DebugPanelComponent shows a single SpyComponent as its only tab.
 */
#include "manager/app/DebugPanel.h"

#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/shell/FlagNames.h"
#include "manager/shell/NetworkText.h"
#include "manager/widgets/Palette.h"

namespace {

constexpr int kTimeColumnWidth = 80;
constexpr int kTypeColumnWidth = 30;
constexpr int kInfoColumnWidth = 500;
constexpr float kCellFontHeight = 12.0f;
constexpr int kCellMargin = 2;
constexpr float kCellLineAlpha = 0.2f;

// Holds the engine's lock for its scope; with no engine it does nothing, so the log still works
// without one.
class CoreLock {
public:
    explicit CoreLock(CVESKCore* core) : c(core)
    {
        if (c)
            c->EnterLock();
    }
    ~CoreLock()
    {
        if (c)
            c->LeaveLock();
    }
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;

private:
    CVESKCore* c;
};

} // namespace

SpyComponent::SpyComponent(CVESKCore* core) : engine(core)
{
    table.setModel(this);
    table.setHeaderHeight(kHeaderHeight);
    // The cells are written in white.
    table.setColour(juce::ListBox::backgroundColourId, Palette::kDarkPanel);
    table.setColour(juce::ListBox::outlineColourId, Palette::kTabFrame);
    table.setOutlineThickness(1);
    table.getHeader().addColumn("Time", kColumnTime, kTimeColumnWidth);
    table.getHeader().addColumn("Type", kColumnType, kTypeColumnWidth);
    table.getHeader().addColumn("Info", kColumnInfo, kInfoColumnWidth);
    addAndMakeVisible(table);
    saveButton.setTooltip("Save log to a txt file");
    clearButton.setTooltip("Clear log");
    for (juce::TextButton* b : {&saveButton, &clearButton}) {
        b->setSize(kButtonWidth, kButtonHeight);
        b->addListener(this);
        addAndMakeVisible(b);
    }
    if (engine)
        engine->AddNotificationHandler(this);
}

SpyComponent::~SpyComponent()
{
    // Unregistering first stops new appends; then any pending update is cancelled and the model
    // cleared, so the table no longer calls back into a component being destroyed.
    if (engine)
        engine->RemoveNotificationHandler(this);
    cancelPendingUpdate();
    table.setModel(nullptr);
}

juce::String SpyComponent::FormatTime(const juce::Time& t)
{
    // Gives hours, minutes, seconds and milliseconds: 14 h 5 min 9 s 7 ms becomes 14:05:09:007.
    return juce::String::formatted("%02i:%02i:%02i:%03i", t.getHours(), t.getMinutes(), t.getSeconds(),
                                   t.getMilliseconds());
}

juce::String SpyComponent::NetworkInfo(uint32_t code) { return GetNetworkNotificationName(int(code)); }

juce::String SpyComponent::DeclarationInfo(uint32_t kind, const ZVNS::DeviceID& device, const juce::String& name,
                                           const juce::String& machine)
{
    return juce::String(device.ToString()) + GetDeclarationKindName(int(kind)) + " " + name + " on " + machine;
}

juce::String SpyComponent::DisappearanceInfo(const ZVNS::DeviceID& device, uint32_t reason)
{
    return juce::String(device.ToString()) + GetDisappearanceReasonName(int(reason));
}

juce::String SpyComponent::IdentityInfo(const ZVNS::DeviceID& previous, const ZVNS::DeviceID& device)
{
    return juce::String(previous.ToString()) + "->" + juce::String(device.ToString());
}

juce::String SpyComponent::WarningInfo(const ZVNS::Endpoint* source, uint16_t code, const juce::String& title,
                                       const juce::String& content)
{
    juce::String info;
    if (source)
        info << juce::String(source->ToString()) << " ";
    // The code is written as four hex digits: 26 becomes 001a, so a warning without a source reads
    // "001a title (content)".
    info << juce::String::formatted("%04x ", int(code)) << title << " (" << content << ")";
    return info;
}

// The item is complete before the lock is taken, so the lock covers only the push. The table
// learns of the item later through the asynchronous update, which merges several appends into one
// refresh.
void SpyComponent::Append(const juce::String& type, const juce::String& info)
{
    auto item = std::make_unique<LogItem>();
    const juce::Time now = juce::Time::getCurrentTime();
    item->time = now.toMilliseconds();
    item->timeText = FormatTime(now);
    item->typeText = type;
    item->infoText = info;
    {
        CoreLock lock(engine);
        log.push_back(std::move(item));
    }
    triggerAsyncUpdate();
}

void SpyComponent::OnNetworkNotification(CVESKCore*, uint32_t code, const ZVNS::Endpoint&)
{
    Append("CN", NetworkInfo(code));
}

void SpyComponent::OnDeviceDeclaration(CVESKCore*, uint32_t code, RemoteDevice* device)
{
    // A declaration without a device adds nothing to the log.
    if (!device)
        return;
    Append("DDcl",
           DeclarationInfo(code, device->device, NetworkText(device->CopyName()), NetworkText(device->CopyMachineName())));
}

void SpyComponent::OnDeviceDisappearance(CVESKCore*, const ZVNS::DeviceID& device, uint32_t reason)
{
    Append("DDis", DisappearanceInfo(device, reason));
}

void SpyComponent::OnDeviceIdentityChanged(CVESKCore*, const ZVNS::DeviceID& previous, const ZVNS::DeviceID& device)
{
    Append("DIC", IdentityInfo(previous, device));
}

void SpyComponent::OnWarning(CVESKCore*, const ZVNS::Endpoint& source, uint16_t code, uint16_t,
                             const ZVNS::UTF8String& title, const ZVNS::UTF8String& content)
{
    Append("W", WarningInfo(&source, code, NetworkText(title), NetworkText(content)));
}

void SpyComponent::Clear()
{
    {
        CoreLock lock(engine);
        log.clear();
    }
    triggerAsyncUpdate();
}

bool SpyComponent::SaveTo(const juce::File& file)
{
    // An existing file is replaced; failing to delete it or create it returns false. The text is
    // built under the lock and written afterwards; an empty log leaves an empty file and returns
    // true.
    if (file.exists() && !file.deleteFile())
        return false;
    if (!file.create())
        return false;
    juce::String text;
    {
        CoreLock lock(engine);
        for (const auto& item : log)
            text << item->timeText << ";" << item->typeText << ";" << item->infoText << "\n";
    }
    return text.isEmpty() || file.appendText(text, false, false);
}

// Returns copies of the items taken under the lock, so the caller can read them without holding
// it.
std::vector<SpyComponent::LogItem> SpyComponent::GetItems()
{
    CoreLock lock(engine);
    std::vector<LogItem> items;
    for (const auto& item : log)
        items.push_back(*item);
    return items;
}

int SpyComponent::getNumRows()
{
    CoreLock lock(engine);
    return int(log.size());
}

juce::String SpyComponent::CellText(int row, int column)
{
    CoreLock lock(engine);
    // Rows can disappear between getNumRows and painting, for example after Clear, so a row out of
    // range gives an empty cell, as does an unknown column.
    if (row < 0 || size_t(row) >= log.size())
        return {};
    const LogItem& item = *log[size_t(row)];
    switch (column) {
    case kColumnTime:
        return item.timeText;
    case kColumnType:
        return item.typeText;
    case kColumnInfo:
        return item.infoText;
    default:
        return {};
    }
}

void SpyComponent::paintRowBackground(juce::Graphics& g, int, int, int, bool selected)
{
    if (selected)
        g.fillAll(findColour(juce::TextEditor::highlightColourId));
}

void SpyComponent::paintCell(juce::Graphics& g, int row, int column, int width, int height, bool)
{
    g.setColour(juce::Colours::white);
    g.setFont(kCellFontHeight);
    g.drawText(CellText(row, column), kCellMargin, 0, width - 2 * kCellMargin, height,
               juce::Justification::centredLeft, true);
    g.setColour(juce::Colours::white.withAlpha(kCellLineAlpha));
    // A one-pixel line at 20 percent alpha on the cell's right edge separates the columns.
    g.fillRect(width - 1, 0, 1, height);
}

void SpyComponent::handleAsyncUpdate()
{
    // The table re-reads the row count first, so the scroll targets the newest row.
    table.updateContent();
    const int rows = getNumRows();
    if (rows > 0)
        table.scrollToEnsureRowIsOnscreen(rows - 1);
    table.repaint();
}

void SpyComponent::buttonClicked(juce::Button* button)
{
    if (button == &clearButton) {
        Clear();
        return;
    }
    if (button != &saveButton)
        return;
    OpenSaveDialog();
}

void SpyComponent::OpenSaveDialog()
{
    // Only one save dialog exists at a time; a click while one is open does nothing.
    if (saveDialog)
        return;
    const juce::File start =
        juce::File::getSpecialLocation(juce::File::userDocumentsDirectory).getChildFile(kSaveDefaultName);
    saveBrowser = std::make_unique<juce::FileBrowserComponent>(
        juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles, start, &saveFilter,
        nullptr);
    // JUCE does not delete the dialog on dismissal, since enterModalState is told not to; both it
    // and the browser stay owned here until SaveDialogClosed.
    saveDialog = std::make_unique<juce::FileChooserDialogBox>(kSaveTitle, kSaveMessage, *saveBrowser, true,
                                                              Palette::kDarkPanel);
    saveDialog->centreWithDefaultSize(this);
    saveDialog->setVisible(true);
    // The callback holds a SafePointer, so a dialog that closes after this component is gone does
    // nothing.
    juce::Component::SafePointer<SpyComponent> self(this);
    saveDialog->enterModalState(true, juce::ModalCallbackFunction::create([self](int result) {
                                    if (self)
                                        self->SaveDialogClosed(result);
                                }),
                                false);
}

void SpyComponent::SaveDialogClosed(int result)
{
    // A nonzero result means the user confirmed; otherwise, or without a browser, nothing is
    // saved.
    const juce::File file = result != 0 && saveBrowser ? saveBrowser->getSelectedFile(0) : juce::File();
    // The dialog is not deleted from inside its own modal callback's caller; it goes before the
    // browser it still listens to.
    struct Closed {
        std::unique_ptr<juce::FileBrowserComponent> browser;
        std::unique_ptr<juce::FileChooserDialogBox> dialog;
    };
    // The struct declares the browser before the dialog, so the dialog is destroyed first. The
    // empty callAsync lambda holds the last reference, so both are deleted only after the message
    // loop has run that lambda and released it.
    auto closed = std::make_shared<Closed>(Closed{std::move(saveBrowser), std::move(saveDialog)});
    juce::MessageManager::callAsync([closed] {});
    if (file != juce::File())
        SaveTo(file);
}

void SpyComponent::resized()
{
    clearButton.setTopLeftPosition(0, 0);
    saveButton.setTopLeftPosition(getWidth() / 2, 0);
    // The table fills the width below the button row, and its height never goes negative.
    table.setBounds(0, kButtonHeight + kTableGap, getWidth(), juce::jmax(0, getHeight() - kButtonHeight - kTableGap));
}

// The panel opens with its single tab, the log, selected.
DebugPanelComponent::DebugPanelComponent(CVESKCore* core)
{
    setSize(kInitialWidth, kInitialHeight);
    spy = new SpyComponent(core);
    AddTab(spy, "Log", false, true);
    SetCurrentTab(0);
}

DebugPanelComponent::~DebugPanelComponent() { ClearTabs(); }
