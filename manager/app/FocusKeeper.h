#pragma once
// Keeps the keyboard focus with the component the user last clicked or focused, whatever order the
// X server's focus reports come in.
//
// The windowing layer moves the X input focus on every button press (the pressed window asks for
// it) and learns of the change only later, when it reads the server's FocusOut and FocusIn reports.
// On a FocusOut a window forgets its focused component and remembers it; on the next FocusIn it
// hands the keyboard back to the component it remembered, over whatever the user clicked or the
// program focused in between, since that happened before the report was read. So a press in a
// drop-down list's menu cost the main window its focus, and a dialog's close left the main window
// to give the keyboard, at the user's next click, to the component focused before the dialog.
//
// Two rules, applied where the program asks the server for the input focus:
// - A window that takes no keys (a drop-down list's menu, a tooltip) never takes the X input focus.
//   A press in it leaves the focus with the window that has it, whose focused component keeps the
//   keyboard and passes the keys on to an open menu, as before the press.
// - A request that is sent is followed at once by the server's reports of the change, read and
//   handed to the windows before the call returns: a window regaining the focus gives the keyboard
//   to the component it remembered right then, before the press that asked for the focus is
//   handled or the component that asked is focused, and never afterwards over them.
//
// One keeper is active at a time; GUI thread only. Without an X display it does nothing.
class FocusKeeper {
public:
    FocusKeeper();
    ~FocusKeeper();
    FocusKeeper(const FocusKeeper&) = delete;
    FocusKeeper& operator=(const FocusKeeper&) = delete;

    // Whether this keeper is the one in force (false without a display or when another was first).
    bool IsActive() const { return active; }
    // Requests for the focus of a window that takes no keys, not sent.
    int RefusedRequests() const;

private:
    bool active = false;
};
