/*
 * Writes a text picture of the running window for tests to read. The constructor hooks the status
 * bar's state callback so each state's text is recorded, writes once, then rewrites the file on
 * every timer tick. Write builds the whole text in memory and swaps it in through a sibling
 * temporary file. Stop ends the timer, clears the callback and drops the window pointer, after
 * which Write does nothing. WriteExitReport appends the names of the other threads, read from
 * /proc.
 */
#include "manager/app/ManagerTestHook.h"

#include <cxxabi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <typeinfo>

#include "manager/app/DebugPanel.h"
#include "manager/app/MainWindow.h"
#include "manager/app/StatusBar.h"
#include "manager/widgets/CheckButton.h"
#include "manager/widgets/ModifierComponent.h"

namespace {

// Demangles the dynamic type's name through the C++ ABI call; on a nonzero status or a null result
// the raw typeid name is used instead. The buffer comes from malloc inside that call, hence free,
// which does nothing on null.
juce::String KindOf(const juce::Component& c)
{
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(c).name(), nullptr, nullptr, &status);
    juce::String kind = status == 0 && name ? juce::String(name) : juce::String(typeid(c).name());
    std::free(name);
    return kind;
}

// Escaping newlines keeps each component on a single line of the dump.
juce::String Quote(const juce::String& text) { return text.replace("\n", "\\n").quoted(); }

// Writes one line for c, indented two spaces per level of depth, then recurses into the children
// in child order. The casts are independent, so a component matching several of them writes each
// set of fields, in this order.
void Dump(juce::Component& c, int depth, juce::String& out)
{
    // Spaces in the bounds become commas so the fields stay space-separated: a rectangle whose
    // text is "10 20 100 30" is written as bounds=10,20,100,30.
    out << juce::String::repeatedString("  ", depth) << KindOf(c) << " name=" << Quote(c.getName())
        << " visible=" << (c.isVisible() ? 1 : 0) << " showing=" << (c.isShowing() ? 1 : 0)
        << " bounds=" << c.getScreenBounds().toString().replace(" ", ",");
    if (c.getComponentID().isNotEmpty())
        out << " id=" << Quote(c.getComponentID());
    if (auto* label = dynamic_cast<juce::Label*>(&c))
        out << " text=" << Quote(label->getText());
    if (auto* button = dynamic_cast<juce::Button*>(&c))
        out << " text=" << Quote(button->getButtonText()) << " toggle=" << (button->getToggleState() ? 1 : 0)
            << " enabled=" << (button->isEnabled() ? 1 : 0);
    if (auto* editor = dynamic_cast<juce::TextEditor*>(&c); editor && editor->getPasswordCharacter() == 0)
        out << " text=" << Quote(editor->getText()); // a password never goes to the file
    if (auto* bar = dynamic_cast<ModifierComponent::MySlider2*>(&c))
        out << " value=" << bar->value << " text=" << Quote(bar->valueText);
    if (auto* check = dynamic_cast<CheckButton*>(&c))
        out << " check=" << check->GetState();
    // Items are read by index and joined with "|".
    if (auto* combo = dynamic_cast<juce::ComboBox*>(&c)) {
        juce::StringArray items;
        for (int i = 0; i < combo->getNumItems(); ++i)
            items.add(combo->getItemText(i));
        out << " items=" << Quote(items.joinIntoString("|"));
    }
    if (auto* tip = dynamic_cast<juce::TooltipClient*>(&c))
        out << " tooltip=" << Quote(tip->getTooltip());
    if (c.hasKeyboardFocus(false))
        out << " focus=1";
    out << "\n";
    // Each of the spy's log items becomes a "row type;info" line, one level deeper than the spy
    // itself.
    if (auto* spy = dynamic_cast<SpyComponent*>(&c)) {
        for (const SpyComponent::LogItem& item : spy->GetItems())
            out << juce::String::repeatedString("  ", depth + 1) << "row " << item.typeText << ";" << item.infoText
                << "\n";
        return; // the table's own rows say no more
    }
    for (juce::Component* child : c.getChildren())
        Dump(*child, depth + 1, out);
}

} // namespace

std::unique_ptr<ManagerTestHook> ManagerTestHook::CreateFromEnvironment(MainWindow& window)
{
    const char* path = std::getenv(kStateFileVariable);
    // An empty value counts as unset, so there is no hook and no timer.
    if (!path || !*path)
        return nullptr;
    return std::make_unique<ManagerTestHook>(window, juce::File(path));
}

ManagerTestHook::ManagerTestHook(MainWindow& w, const juce::File& f) : window(&w), file(f)
{
    if (StatusBar* bar = window->GetStatusBar()) {
        // A state set before the hook existed is recorded first, unless it is the none state. From
        // then on the callback appends every change, so repeated states stay in the history. The
        // assignment replaces whatever callback the bar held.
        if (bar->GetState() != StatusBar::kStateNone)
            stateHistory.add(StatusBar::GetStateText(bar->GetState()));
        bar->onStateChanged = [this](int state) { stateHistory.add(StatusBar::GetStateText(state)); };
    }
    // Writing at once puts content in the file before the first timer tick.
    Write();
    startTimer(kDumpPeriodMs);
}

ManagerTestHook::~ManagerTestHook() { stopTimer(); }

juce::String ManagerTestHook::DumpTree(juce::Component& root)
{
    juce::String out;
    Dump(root, 0, out);
    return out;
}

void ManagerTestHook::Stop()
{
    // The timer goes first so Write cannot run again, and the callback is cleared because it
    // captures this object.
    stopTimer();
    if (window)
        if (StatusBar* bar = window->GetStatusBar())
            bar->onStateChanged = nullptr;
    window = nullptr;
}

void ManagerTestHook::timerCallback() { Write(); }

void ManagerTestHook::Write()
{
    if (!window)
        return;
    juce::String out;
    out << "states: " << stateHistory.joinIntoString(",") << "\n";
    out << "tooltip: " << Quote(window->GetTooltipWindow().GetTipShowing()) << " showing="
        << (window->GetTooltipWindow().isVisible() ? 1 : 0) << "\n";
    Dump(*window, 0, out);
    // A modal window of its own (a progress window, an alert) follows the main window.
    if (juce::Component* modal = juce::Component::getCurrentlyModalComponent())
        if (modal != window && !window->isParentOf(modal))
            Dump(*modal, 0, out);
    // If writing the temporary file fails, the previous dump stays in place. The result of the
    // move is not checked.
    const juce::File temp = file.getSiblingFile(file.getFileName() + ".tmp");
    if (temp.replaceWithText(out))
        temp.moveFileTo(file);
}

void ManagerTestHook::WriteExitReport()
{
    juce::String names;
    // SYS_gettid gives the kernel id of the calling thread, which matches the directory names
    // under /proc/self/task, so the caller is left out. Each other task's comm file holds its
    // name. A comma follows every name, the last one included.
    const pid_t self = pid_t(syscall(SYS_gettid));
    for (const juce::File& task : juce::File("/proc/self/task").findChildFiles(juce::File::findDirectories, false)) {
        if (task.getFileName().getIntValue() == self)
            continue;
        names << task.getChildFile("comm").loadFileAsString().trim() << ",";
    }
    // The report is appended, so it follows the last dump. It is written as plain text with no
    // byte-order mark.
    file.appendText("threads: " + names + "\n", false, false);
}
