/*
 * Talks to the upgrade server in two ways. RunRequest posts a command as form fields and parses
 * the one-line reply; PostRequest runs it either on the caller's thread or inside ZVS_CommonTask's
 * progress window. DownloadPackage asks with "Get" for the package's relative path, then
 * ZVS_Upgrader_PackageDownloadTask fetches the package and its signature with GET into the given
 * files. StreamCanceller ties each blocking stream to its thread so that Cancel aborts it; errors
 * reach the caller through error, lastError or task.error.
 */
#include "manager/upgrade/software/ZVS_Upgrader.h"

namespace {

constexpr int kReplyChunkBytes = 4096;
constexpr const char* kFieldCommand = "cmd";

juce::URL WithFields(const juce::String& serverAddress, const juce::StringPairArray& fields)
{
    // Parameters already in the server's address are kept and sent along, and a field of the same
    // name replaces one. toString(false) drops the address's own query so those parameters are not
    // sent twice.
    const juce::URL base(serverAddress);
    juce::StringPairArray merged;
    for (int i = 0; i < base.getParameterNames().size(); ++i)
        merged.set(base.getParameterNames()[i], base.getParameterValues()[i]);
    for (const juce::String& key : fields.getAllKeys())
        merged.set(key, fields[key]);
    return juce::URL(base.toString(false)).withParameters(merged);
}

// Ends a request's stream the moment its thread is asked to stop: the progress window's "Cancel"
// waits on the message thread for the thread to end, and a silent server would otherwise keep it
// in a connect or a read until the time-out.
class StreamCanceller : private juce::Thread::Listener {
public:
    // A null thread, as for a direct request, registers nothing; the stream is then bounded only
    // by its time-out.
    StreamCanceller(juce::Thread* t, juce::WebInputStream& s) : thread(t), stream(s)
    {
        if (thread)
            thread->addListener(this);
    }
    ~StreamCanceller() override
    {
        if (thread)
            thread->removeListener(this);
    }

private:
    // This runs on the thread that signals the exit, not the request's; WebInputStream::cancel
    // makes the blocked connect or read return.
    void exitSignalSent() override { stream.cancel(); }

    juce::Thread* thread;
    juce::WebInputStream& stream;
};

} // namespace

ZVS_Result ZVS_Common::RunRequest(const juce::URL& url, juce::Thread* thread, juce::String& error)
{
    juce::WebInputStream in(url, true);
    in.withConnectionTimeout(kRequestTimeoutMs);
    // The canceller is declared after in, so it is destroyed first and removes its listener before
    // the stream goes.
    const StreamCanceller canceller(thread, in);
    const auto shouldStop = [thread] { return thread && thread->threadShouldExit(); };
    if (shouldStop() || !in.connect(nullptr)) {
        // shouldStop is asked again so that a cancel during connect is reported as cancellation,
        // not as an unreachable server.
        error = shouldStop() ? "The request was cancelled." : "The upgrade server could not be reached.";
        return {};
    }
    juce::MemoryBlock body;
    char chunk[kReplyChunkBytes];
    // Reading stops once body exceeds kMaxReplyBytes, possibly a chunk past it; the check below
    // then refuses the reply.
    while (!in.isExhausted() && body.getSize() <= size_t(kMaxReplyBytes)) {
        if (shouldStop()) {
            error = "The request was cancelled.";
            return {};
        }
        const int got = in.read(chunk, int(sizeof chunk));
        if (got <= 0)
            break;
        body.append(chunk, size_t(got));
    }
    if (body.getSize() > size_t(kMaxReplyBytes)) {
        error = "The upgrade server's reply is too long to be one.";
        return {};
    }
    ZVS_Result result = ZVS_Reply::Parse(std::string_view(static_cast<const char*>(body.getData()), body.getSize()));
    error = result.code == ZVS_Result::kNoReply ? "The upgrade server's reply could not be read." : "";
    return result;
}

ZVS_Result ZVS_Common::PostRequest(const juce::String& serverAddress, const juce::StringPairArray& fields, bool direct)
{
    const juce::URL url = WithFields(serverAddress, fields);
    // A direct request blocks the caller's thread with no window and no way to cancel.
    if (direct)
        return RunRequest(url, nullptr, lastError);
    ZVS_CommonTask task(url, fields[kFieldCommand]);
    // runThread is false when the user cancelled the window.
    if (!task.runThread()) {
        lastError = "The request was cancelled.";
        return {};
    }
    lastError = task.error;
    return task.result;
}

ZVS_CommonTask::ZVS_CommonTask(const juce::URL& u, const juce::String& command)
    : juce::ThreadWithProgressWindow(ZVS_Common::kConnectingTitle, true, true, ZVS_Common::kCancelWaitMs,
                                     ZVS_Common::kCancelText),
      url(u)
{
    setStatusMessage(command);
}

void ZVS_CommonTask::run()
{
    progress.Set(0.0);
    result = ZVS_Common::RunRequest(url, this, error);
    progress.Set(1.0);
}

ZVS_Upgrader_PackageDownloadTask::ZVS_Upgrader_PackageDownloadTask(const juce::URL& a, const juce::File& d,
                                                                   const juce::File& s)
    : juce::ThreadWithProgressWindow(kTitle, true, true, ZVS_Common::kCancelWaitMs, ZVS_Common::kCancelText),
      address(a), destination(d), signatureDestination(s)
{
}

void ZVS_Upgrader_PackageDownloadTask::run()
{
    progress.Set(0.0);
    // The signature is fetched only after the whole package has arrived, from the package's
    // address with kSignatureSuffix appended.
    success = Fetch(address, destination, kMaxPackageBytes, true) &&
              Fetch(juce::URL(address.toString(true) + ZVS_Upgrader::kSignatureSuffix), signatureDestination,
                    kMaxSignatureBytes, false);
}

bool ZVS_Upgrader_PackageDownloadTask::Fetch(const juce::URL& from, const juce::File& to, juce::int64 limit,
                                             bool showProgress)
{
    const bool isPackage = showProgress;
    const juce::String what = isPackage ? "package" : "package's signature";
    juce::WebInputStream in(from, false);
    in.withConnectionTimeout(ZVS_Common::kDownloadTimeoutMs);
    const StreamCanceller canceller(this, in);
    // The exit flag is read after connect, so a cancel that aborted the connect is reported as a
    // cancel.
    const bool connected = !threadShouldExit() && in.connect(nullptr);
    if (threadShouldExit()) {
        error = "The download was cancelled.";
        return false;
    }
    const int status = in.getStatusCode();
    if (!connected) {
        error = "The " + what + " could not be downloaded: the server did not answer, or the connection broke off.";
        return false;
    }
    if (status != 200) {
        error = "The server has no " + what + " at its address (HTTP status " + juce::String(status) + ").";
        return false;
    }
    // getTotalLength is -1 when the server gives no length; the running count below then enforces
    // limit alone.
    const juce::int64 total = in.getTotalLength();
    if (total > limit) {
        error = "The " + what + " is larger than any the program takes.";
        return false;
    }
    juce::FileOutputStream out(to, kFileBufferBytes);
    // FileOutputStream opens an existing file at its end, so the position is reset and the file
    // truncated before writing.
    if (out.failedToOpen() || !out.setPosition(0) || !out.truncate().wasOk()) {
        error = "The " + what + " could not be written to " + to.getFullPathName() + ".";
        return false;
    }
    juce::HeapBlock<char> buffer(kReadBytes);
    juce::int64 got = 0;
    for (;;) {
        if (threadShouldExit()) {
            error = "The download was cancelled.";
            return false;
        }
        const int n = in.read(buffer.get(), kReadBytes);
        if (n <= 0)
            break;
        got += n;
        if (got > limit) {
            error = "The " + what + " is larger than any the program takes.";
            return false;
        }
        if (!out.write(buffer.get(), size_t(n))) {
            error = "The " + what + " could not be written to " + to.getFullPathName() + ".";
            return false;
        }
        out.flush();
        // With a known length, the loop ends at the last byte instead of waiting on another read.
        if (total >= 0 && got >= total)
            break;
        // For example, 2048 of 8192 bytes sets the bar to 0.25.
        if (showProgress && total > 0)
            progress.Set(double(got) / double(total));
        if (isPackage)
            wait(kPauseMs);
    }
    if (threadShouldExit()) {
        error = "The download was cancelled.";
        return false;
    }
    if (total >= 0 && got < total) {
        error = "The download of the " + what + " was cut off before its end (" + juce::String(got) + " of " +
                juce::String(total) + " bytes).";
        return false;
    }
    return true;
}

juce::String ZVS_Upgrader::PlatformText()
{
    // The operating system type's numeric value followed directly by "64" or "32".
    return juce::String(int(juce::SystemStats::getOperatingSystemType())) +
           (juce::SystemStats::isOperatingSystem64Bit() ? "64" : "32");
}

juce::URL ZVS_Upgrader::UpdateCheckUrl(int package, int currentVersion, int mode) const
{
    juce::StringPairArray fields;
    fields.set(kFieldCommand, "UpdateCheck");
    fields.set("pkg", juce::String(package));
    fields.set("plat", PlatformText());
    // Numbers are sent in decimal, so a version of 0x1207 goes as "4615".
    fields.set("curver", juce::String(currentVersion));
    fields.set("mode", juce::String(mode));
    return WithFields(server, fields);
}

ZVS_Result ZVS_Upgrader::ReadReply(const BackgroundFetch::Reply& reply, juce::String& error)
{
    // The same checks and messages as RunRequest, applied to a reply from BackgroundFetch.
    if (!reply.connected) {
        error = "The upgrade server could not be reached.";
        return {};
    }
    if (reply.tooLong) {
        error = "The upgrade server's reply is too long to be one.";
        return {};
    }
    ZVS_Result result =
        ZVS_Reply::Parse(std::string_view(static_cast<const char*>(reply.body.getData()), reply.body.getSize()));
    error = result.code == ZVS_Result::kNoReply ? "The upgrade server's reply could not be read." : "";
    return result;
}

bool ZVS_Upgrader::DownloadPackage(int updateId, const juce::File& destination, const juce::File& signatureDestination)
{
    juce::StringPairArray fields;
    fields.set(kFieldCommand, "Get");
    fields.set("id", juce::String(updateId));
    // The request runs in ZVS_CommonTask's progress window; on kNoReply, PostRequest has already
    // set lastError.
    const ZVS_Result reply = PostRequest(server, fields, false);
    if (reply.code == ZVS_Result::kNoReply)
        return false;
    if (reply.code != ZVS_Reply::kCodePackageAvailable) {
        lastError = "The upgrade server has no package for this update.";
        return false;
    }
    // The reply's text, a path relative to the server's folder, is joined to the server's address
    // up to its last slash.
    const juce::String address(ZVS_Reply::DownloadAddress(server.toStdString(), reply.text));
    ZVS_Upgrader_PackageDownloadTask task(juce::URL(address), destination, signatureDestination);
    const bool ran = task.runThread();
    if (!ran || !task.success) {
        // A window closed by Cancel gives a cancel message; otherwise the task's own error is
        // kept.
        lastError = ran ? task.error : juce::String("The download was cancelled.");
        return false;
    }
    lastError.clear();
    return true;
}
