#pragma once
// The client of the software-upgrade server: an update check (form fields sent with POST, a
// one-line reply) and the download of a package with its detached signature, each long request
// inside a modal progress window with a "Cancel" button. The server's address is a setting; it
// may be HTTP or HTTPS. Message thread only (the tasks run their requests on their own threads
// while the message thread runs their windows).
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

#include "manager/upgrade/UpgraderReply.h"
#include "manager/upgrade/software/BackgroundFetch.h"

class ZVS_Common {
public:
    static constexpr int kRequestTimeoutMs = 10000;
    static constexpr int kDownloadTimeoutMs = 500;
    // Longer than a request's time-out, so that a cancelled request always ends by itself.
    static constexpr int kCancelWaitMs = 15000;
    // A reply is one line; its description is a short page.
    static constexpr int kMaxReplyBytes = 256 * 1024;
    static constexpr const char* kConnectingTitle = "Connecting the server...";
    static constexpr const char* kCancelText = "Cancel";

    explicit ZVS_Common(const juce::String& serverAddress) : server(serverAddress) {}
    virtual ~ZVS_Common() = default;

    const juce::String& GetServerAddress() const { return server; }
    // Fields are added to the address, a field already present replaced. Direct: one POST on the
    // calling thread; otherwise inside the progress window, code kNoReply when cancelled.
    ZVS_Result PostRequest(const juce::String& serverAddress, const juce::StringPairArray& fields, bool direct);

    // The plain words for the last failure ("" after a success).
    const juce::String& GetLastError() const { return lastError; }

    // One POST on the calling thread; when thread is given, its stop request ends the request at
    // once (also inside a connect or a read).
    static ZVS_Result RunRequest(const juce::URL& url, juce::Thread* thread, juce::String& error);

protected:
    juce::String server;
    juce::String lastError;
};

// The progress a task's thread reports, handed to its window on the message thread (the window
// reads its progress there; the thread never writes it directly).
class ZVS_ProgressRelay : private juce::Timer {
public:
    static constexpr int kPeriodMs = 100;
    explicit ZVS_ProgressRelay(juce::ThreadWithProgressWindow& window) : window(window) { startTimer(kPeriodMs); }
    ~ZVS_ProgressRelay() override { stopTimer(); }
    void Set(double progress) { value = progress; }

private:
    void timerCallback() override { window.setProgress(value); }
    juce::ThreadWithProgressWindow& window;
    std::atomic<double> value{0.0};
};

class ZVS_CommonTask : public juce::ThreadWithProgressWindow {
public:
    ZVS_CommonTask(const juce::URL& url, const juce::String& command);
    void run() override;
    ZVS_Result result;
    juce::String error;

private:
    juce::URL url;
    ZVS_ProgressRelay progress{*this};
};

class ZVS_Upgrader_PackageDownloadTask : public juce::ThreadWithProgressWindow {
public:
    static constexpr const char* kTitle = "Downloading the package...";
    static constexpr int kReadBytes = 16384;
    static constexpr int kFileBufferBytes = 32 * 1024;
    static constexpr int kPauseMs = 10;
    // Far above any package of the program; a server that sends more is not sending one.
    static constexpr juce::int64 kMaxPackageBytes = juce::int64(1) << 30;
    static constexpr int kMaxSignatureBytes = 1024;

    ZVS_Upgrader_PackageDownloadTask(const juce::URL& address, const juce::File& destination,
                                     const juce::File& signatureDestination);
    void run() override;
    bool success = false;
    juce::String error;

private:
    bool Fetch(const juce::URL& from, const juce::File& to, juce::int64 limit, bool showProgress);

    juce::URL address;
    juce::File destination;
    juce::File signatureDestination;
    ZVS_ProgressRelay progress{*this};
};

class ZVS_Upgrader : public ZVS_Common {
public:
    static constexpr const char* kPath = "/Upgrader.ashx";
    static constexpr const char* kSignatureSuffix = ".sig";

    using ZVS_Common::ZVS_Common;

    // The platform text: the operating-system type in decimal and the word size.
    static juce::String PlatformText();

    // The update check's request (its fields go as a POST form); it runs on a BackgroundFetch.
    juce::URL UpdateCheckUrl(int package, int currentVersion, int mode) const;
    // The reply of a request made on a BackgroundFetch, as PostRequest reads it; the plain words
    // for a failure in error.
    static ZVS_Result ReadReply(const BackgroundFetch::Reply& reply, juce::String& error);
    // The package query, then the package into destination and its signature (the package's
    // address + ".sig") into signatureDestination; true only when both arrived whole.
    bool DownloadPackage(int updateId, const juce::File& destination, const juce::File& signatureDestination);
};
