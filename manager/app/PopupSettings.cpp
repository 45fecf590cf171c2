/*
 * Builds and runs the settings menu: the about row, the Ethernet interface drop-down, on/off
 * checks backed by the manager settings, and the group bit field. The controller supplies the
 * interface list and the current index. Choosing an entry first checks that the list is unchanged,
 * may ask about a wireless adapter, then sends a selector message to the service device and
 * watches for kConfirmMs for a report naming another index, which counts as a refusal. Attach
 * supplies the engine, status bar, tips and notices, and each is checked for null where it is
 * used. Group changes are written back only when the panel closes.
 */
#include "manager/app/PopupSettings.h"

#include "engine/core/VESKCore.h"
#include "engine/messages/AppMessage.h"
#include "manager/app/InfoComponent.h"
#include "manager/app/StatusBar.h"
#include "manager/shell/EngineFunctions.h"
#include "manager/shell/ManagerSettings.h"
#include "manager/shell/Tips.h"
#include "protocol/runtime/RefPtr.h"

namespace {

// One row of BuildMenu's check table. A null key marks the help entry, whose text and tooltip are
// not read.
struct CheckDef {
    const char* title; // a title row before the check, or null
    const char* text;
    const char* tooltip;
    const ManagerSettings::Key<bool>* key;
};

constexpr const char* kNetworkTitle = "Network";
constexpr const char* kAdapterText = "Ethernet interface";
constexpr const char* kAdapterTooltip = "Choose the Ethernet interface to be used for the Zelvor network.";
constexpr const char* kGroupsText = "Manager's Groups";
constexpr const char* kGroupsTooltip =
    "Select the groups the application belongs to. The red group is the super-group.";
constexpr const char* kWirelessTitle = "Wireless network";
constexpr const char* kWirelessText =
    "You choose a wireless network adapter. Please take care that wireless communication can induce latency and "
    "timings incompatible with real-time performance. Do you want to continue?";
// These words are lowercase and are matched case-sensitively by LooksWireless.
const char* const kWirelessWords[] = {"wireless", "wifi", "bluetooth", "802.11"};
// The kinds an adapter description begins with.
constexpr const char* kWiredKind = "Ethernet adapter";
constexpr const char* kWirelessKind = "wireless adapter";

// ChooseAdapter goes on only when this returns 1.
int AskWireless()
{
    return PopupAlert::Show(kWirelessText, "Continue", PopupAlert::kWarning, kWirelessTitle, "Abort",
                            "Activate the wireless network", "Cancel operation");
}

} // namespace

// ChooseAdapter calls the wireless question through this member, and a null one counts as a
// refusal.
PopupSettings::PopupSettings(juce::Component* owner, ZUZManagerController& c)
    : SettingsMenu(owner), controller(c), wirelessQuestion(AskWireless)
{
    setName("Settings");
}

PopupSettings::~PopupSettings()
{
    // The timer, the controller, the drop-down and every check hold this object as a listener or
    // callback target, so each is released before it goes.
    stopTimer();
    controller.RemoveListener(this);
    if (adapters)
        adapters->removeListener(this);
    for (const CheckRow& row : checks)
        row.button->removeListener(this);
}

void PopupSettings::Attach(CVESKCore* e, StatusBar* bar, TipsBubbles* t, InfoComponent* n)
{
    engine = e;
    statusBar = bar;
    tips = t;
    notices = n;
}

void PopupSettings::BuildMenu()
{
    using namespace ManagerSettings;
    AddAbout(kProductName, kVersion, kWebAddress);
    AddSeparator();
    AddTitle(kNetworkTitle);
    // The drop-down pointer is null until BuildMenu runs, and FillAdapterList checks for that.
    adapters = AddDropDown(kAdapterText, kAdapterTooltip);
    adapters->addListener(this);
    adapters->setTextWhenNothingSelected("-");
    // Rows are added in table order. A non-null title first adds a separator and a title row.
    const CheckDef defs[] = {
        {nullptr, "Show popup on startup if no active Ethernet interface",
         "Show an information popup on application startup if no Ethernet interface currently selected.",
         &kInfoShowNoEthernet},
        {"Help", nullptr, nullptr, nullptr}, // the help rows
        {"Startup", "Check for new version", "Check if a new version of Zelvor is available at startup.",
         &kStartupCheckUpdate},
        {"Display", "Enable Shared Display", "Allow the Zelvor Manager to be used as Shared Display.",
         &kDisplayEnableSharedDisplay},
        {"Editor tab", "Show Administrator parameters", "If disabled, Administrator related parameters are hidden.",
         &kEditorShowAdminParams},
        {nullptr, "Enable auto slider Y fine adjustment",
         "If disabled, Y axis fine adjustment needs keeping CTRL key down.", &kEditorSliderYEnabled},
        {"Advanced", "Enable Duplicate editing", "Enable Duplicate number & mode change.", &kAdvancedEnableDupChg},
        {nullptr, "Enable Group editing", "Enable Group setting change.", &kAdvancedEnableGroups},
    };
    // Sets the check from the stored value and records the setting's name with the button, so
    // buttonClicked and GetCheck can map the button back to its key.
    auto addCheck = [&](const char* text, const char* tooltip, const Key<bool>& key) {
        CheckButton* check = AddCheck(text, tooltip);
        check->SetState(Get(key) ? CheckButton::kOn : CheckButton::kOff);
        check->addListener(this);
        checks.push_back({key.name, check});
    };
    for (const CheckDef& def : defs) {
        if (def.title) {
            AddSeparator();
            AddTitle(def.title);
        }
        if (def.key) {
            addCheck(def.text, def.tooltip, *def.key);
        } else {
            // The help entry adds the bubble on/off row, then the tips check, which is not in the
            // table.
            AddHelpBubbleOnOff();
            addCheck("Enable tips", "Allow the Zelvor Manager to display tips.", kHelpEnableTips);
        }
    }
    groups = AddBitField(kGroupsText, kGroupsTooltip);
    groups->SetValue(uint32_t(GetVESKGroups()));
    // The bit field is editable only while the stored group-editing setting is on.
    SetGroupsEditable(GetAdvancedEnableGroups());

    // Removing before adding leaves a single registration if BuildMenu runs more than once.
    controller.RemoveListener(this);
    controller.AddListener(this);
    FillAdapterList(controller.GetCurrentIndex());
}

CheckButton* PopupSettings::GetCheck(const char* settingKey) const
{
    // Linear search by setting name. It returns null when no check has that key.
    for (const CheckRow& row : checks)
        if (juce::String(row.key) == settingKey)
            return row.button;
    return nullptr;
}

bool PopupSettings::NoPopup() const
{
    // A command line set on this object takes precedence over the application's parameters. The
    // no-popup switch skips the wireless question.
    const juce::String line = hasCommandLine ? commandLine : juce::JUCEApplicationBase::getCommandLineParameters();
    return ManagerSwitches::IsOn(line, kSwitchNoPopup);
}

// Valid UTF-8 is decoded as it is. Otherwise each byte of 0x80 or above becomes "?", so the bytes
// "eth" followed by 0xFF show as "eth?". Tabs and line breaks become spaces and the ends are
// trimmed. An empty result shows kUnnamedText. Text longer than kMaxShownLength is cut so that,
// with "...", it is exactly kMaxShownLength long.
juce::String PopupSettings::DisplayText(const std::string& name)
{
    // Invalid UTF-8 from the service must not reach JUCE's strings as such.
    juce::String text;
    if (juce::CharPointer_UTF8::isValidString(name.data(), int(name.size())))
        text = juce::String::fromUTF8(name.data(), int(name.size()));
    else
        for (unsigned char c : name)
            text << juce::String::charToString(c < 0x80 ? juce::juce_wchar(c) : juce::juce_wchar('?'));
    text = text.replaceCharacters("\r\n\t", "   ").trim();
    if (text.isEmpty())
        return kUnnamedText;
    if (text.length() > kMaxShownLength)
        return text.substring(0, kMaxShownLength - 3) + "...";
    return text;
}

// Example: "Ethernet adapter eth1 (iwlwifi)" yields the driver "iwlwifi", which contains "wifi",
// so the result is true. "Ethernet adapter wifi-uplink (e1000e)" yields "e1000e", so the result is
// false. Any text after "wireless adapter " is true.
bool PopupSettings::LooksWireless(const juce::String& text)
{
    const auto hasWirelessWord = [](const juce::String& part) {
        for (const char* word : kWirelessWords)
            if (part.contains(word))
                return true;
        return false;
    };
    // "<kind> adapter <interface> (<driver>)": the kind and the driver tell, never the interface's
    // own name (a wired "wifi-uplink" stays wired).
    for (const char* kind : {kWiredKind, kWirelessKind}) {
        const juce::String prefix = juce::String(kind) + " ";
        if (!text.startsWith(prefix))
            continue;
        juce::String driver;
        const juce::String rest = text.substring(prefix.length());
        // The last " (" is taken, so parentheses inside the interface name do not count, and text
        // that does not end in ")" leaves the driver empty.
        const int open = rest.lastIndexOf(" (");
        if (open >= 0 && rest.endsWithChar(')'))
            driver = rest.substring(open + 2, rest.length() - 1);
        return juce::String(kind) == kWirelessKind || hasWirelessWord(driver);
    }
    // Any other description (an adapter's own product name): the whole of it. Case counts.
    return hasWirelessWord(text);
}

// Item ids are index plus 1 because a JUCE combo box keeps id 0 for "nothing selected". listed
// keeps the raw names in the same order so that ChooseAdapter can compare them with the
// controller's current list. An index out of range leaves nothing selected, which shows "-".
void PopupSettings::FillAdapterList(int currentIndex)
{
    if (!adapters)
        return;
    adapters->clear(juce::dontSendNotification);
    listed.clear();
    int id = 1;
    for (const ZUZManagerController::AdapterItem& item : controller.GetAdapterItems()) {
        adapters->addItem(DisplayText(item.text), id++);
        listed.push_back(item.text);
    }
    if (currentIndex >= 0 && currentIndex < int(listed.size()))
        adapters->setSelectedId(currentIndex + 1, juce::dontSendNotification);
}

// The list is refilled on every report. A pending choice counts as refused only when the reported
// index is valid and different. For example, if index 2 is chosen and the service reports 0, the
// notice says no Ethernet interface is used. When the report matches, pendingChoice stays set
// until the timer clears it.
void PopupSettings::OnServiceInfo(ZUZManagerController*, int currentIndex)
{
    FillAdapterList(currentIndex);
    if (pendingChoice < 0 || currentIndex < 0 || currentIndex == pendingChoice)
        return;
    // The service went back on the choice: it could not open that interface.
    const juce::String refused = pendingText;
    pendingChoice = -1;
    stopTimer();
    Tell("The service could not use the Ethernet interface \"" + refused + "\"; it uses " +
         (currentIndex == 0 ? juce::String("no Ethernet interface.")
                            : "\"" + adapters->getItemText(currentIndex) + "\"."));
}

// Ends the watch: once kConfirmMs has passed with no contrary report, later reports no longer
// count against the choice.
void PopupSettings::timerCallback()
{
    stopTimer();
    pendingChoice = -1;
}

void PopupSettings::Tell(const juce::String& problem)
{
    // The text is kept even when there are no notices to show it in.
    lastProblem = problem;
    if (notices)
        notices->ShowMessage(kProblemTitle, problem);
}

void PopupSettings::comboBoxChanged(juce::ComboBox* box)
{
    if (box == adapters)
        ChooseAdapter(box->getSelectedId());
}

// n is the drop-down's item id, so index is n minus 1, and id 0 (nothing selected) does nothing.
// Every failing path refills the list from the controller's current index, so the drop-down shows
// the service's selection again.
void PopupSettings::ChooseAdapter(int n)
{
    if (n < 1)
        return;
    const int index = n - 1;
    auto restore = [&] { FillAdapterList(controller.GetCurrentIndex()); };
    // The list shown must still be the service's: it may have changed since the menu filled it.
    const std::vector<ZUZManagerController::AdapterItem> items = controller.GetAdapterItems();
    // The raw name at that index is compared, so a list that was shortened, reordered or renamed
    // is caught.
    if (index >= int(items.size()) || index >= int(listed.size()) || items[size_t(index)].text != listed[size_t(index)]) {
        restore();
        Tell("The list of Ethernet interfaces changed while the menu was open; please choose again.");
        return;
    }
    const juce::String text = DisplayText(listed[size_t(index)]);
    // The first entry (index 0) is never checked for a wireless adapter, and neither is any choice
    // made under the no-popup switch.
    if (n >= 2 && !NoPopup() && LooksWireless(juce::String::fromUTF8(listed[size_t(index)].c_str())) &&
        (!wirelessQuestion || wirelessQuestion() != 1)) {
        restore();
        return;
    }
    // adapterSender, when set, takes the place of SendAdapter. Either one returns 0 when the
    // message went out.
    const int result = adapterSender ? adapterSender(index) : SendAdapter(index);
    if (result != 0) {
        restore();
        Tell("The service could not be told to use \"" + text + "\": " +
             (controller.IsServiceDeviceFound() ? juce::String("the message was not sent (") + juce::String(result) + ")."
                                                : juce::String("the service's device is not reachable.")));
        return;
    }
    // The controller's index is set before the service confirms. A later report with another
    // index, arriving before the timer fires, is handled as a refusal in OnServiceInfo.
    pendingChoice = index;
    pendingText = text;
    startTimer(kConfirmMs);
    controller.SetCurrentIndex(index);
}

int PopupSettings::SendAdapter(int index)
{
    // The service device's selector parameter takes a selector message with its number and the
    // chosen value.
    Output* output = controller.GetControlOutput();
    // It returns -1 without an engine or a control output, or when the message cannot be created.
    // Otherwise it returns the send result converted by ToResultCode. The core lock is held while
    // the message is created and sent.
    if (!engine || !output)
        return -1;
    CVESKCoreLock lock(*engine);
    const auto message = ZVG::CRefPtr<AppSelectorMessage>::Adopt(AppSelectorMessage::Create(engine));
    if (!message)
        return -1;
    message->words[AppControlWords::kNumber] = kAdapterParameterItem;
    // The value is the index in the controller's list, the same order the drop-down shows.
    message->words[AppSelectorMessage::kWordValue] = uint16_t(index);
    return ToResultCode(output->SendAppMessage(message.Get(), true));
}

void PopupSettings::buttonClicked(juce::Button* button)
{
    // Stores the clicked check's state under its row's key. Turning tips on resets the hidden tips
    // and turning them off disables them, both only when tips were attached. The group-editing
    // check switches whether the bit field can be edited.
    for (const CheckRow& row : checks) {
        if (row.button != button)
            continue;
        const bool on = row.button->GetState() == CheckButton::kOn;
        ManagerSettings::Set(ManagerSettings::Key<bool>{row.key, false}, on);
        const juce::String key(row.key);
        if (key == ManagerSettings::kHelpEnableTips.name && tips) {
            if (on)
                tips->ResetHiddenTips();
            else
                tips->Disable();
        } else if (key == ManagerSettings::kAdvancedEnableGroups.name) {
            SetGroupsEditable(on);
        }
        return;
    }
}

void PopupSettings::SetGroupsEditable(bool on)
{
    // Through its row, which keeps the editor off while the row is off or hidden.
    if (!groups)
        return;
    // A bit field with no parent is enabled directly.
    if (juce::Component* row = groups->getParentComponent())
        row->setEnabled(on);
    else
        groups->setEnabled(on);
    groups->repaint();
}

void PopupSettings::OnPanelOpening() { controller.StartQueries(); }

// Groups take effect only when the panel closes. An unchanged mask does nothing. Otherwise the
// mask is stored, given to the engine and shown in the status bar as text. For example, ticking
// bits 0 and 2 gives mask 5.
void PopupSettings::OnPanelClosed()
{
    if (!groups)
        return;
    const uint32_t mask = groups->GetValue();
    if (mask == uint32_t(GetVESKGroups()))
        return;
    SetVESKGroups(int(mask));
    if (engine)
        engine->SetGroups(mask);
    if (statusBar)
        statusBar->SetGroups(GroupMaskToText(mask));
}
