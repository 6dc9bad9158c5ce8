#pragma once
#include "common/ui.h"
#include "platform/clock.h"
#include "platform/error.h"

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qx {
// Kinds by name in test output.
void PrintTo(ErrorKind kind, std::ostream* os);
} // namespace qx

namespace qx::test {

// A fresh folder under the build's temporary area, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // The folder path with a trailing "/".
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

std::string VectorsDir();
// The message of the qx::Error that `f` raises, or "(no error)".
std::string ErrorOf(const std::function<void()>& f);
// What the qx::Error that `f` raises carries; `raised` false (kind General,
// text "(no error)") when it raises none.
struct Failure {
    bool raised = false;
    ErrorKind kind = ErrorKind::General;
    int code = 0;
    int winCode = 0;
    std::string text = "(no error)";
};
Failure FailureOf(const std::function<void()>& f);
// The name of `kind` ("FileSystem"), for test output.
const char* KindName(ErrorKind kind);
std::string HexDecode(const std::string& hex);
std::string HexOf(const std::string& bytes);
// Lines of a tab-separated vector file, comments and blank lines left out.
std::vector<std::vector<std::string>> ReadTsv(const std::string& name);

// Sets environment variables (nullptr: removes them) and restores every one
// it touched, as it was, when it goes.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values);
    ~ScopedEnv() { Restore(); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void Set(const char* name, const char* value);
    void Restore();

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A loopback port nobody listens on.
int ClosedPort();
// "<subject hash>.0", the name under which OpenSSL looks a CA up in a
// certificate folder; empty when the file holds no certificate.
std::string HashedCertificateName(const std::string& caFile);

// Records what the program would show; answers from a script.
class FakeUserInterface : public UserInterface {
public:
    struct Box {
        MessageBoxType type;
        std::string title, text;
        MessageButtons buttons;
    };
    std::vector<Box> boxes;
    std::vector<std::string> statusShown;
    int beeps = 0, eventsProcessed = 0, statusHidden = 0;
    int exitCode = -1;
    bool busy = false;
    bool interrupt = false;
    std::vector<AbortRetryIgnore> answers; // consumed front to back
    std::function<void()> onProcessEvents;

    void ShowMessageBox(MessageBoxType type, const std::string& title, const std::string& text,
                        MessageButtons buttons) override;
    AbortRetryIgnore AskAbortRetryIgnore(const std::string& title, const std::string& text) override;
    void Beep() override { ++beeps; }
    void ProcessEvents() override;
    void SetBusyCursor(bool b) override { busy = b; }
    void ShowStatus(const std::string& message, bool) override { statusShown.push_back(message); }
    void HideStatus() override { ++statusHidden; }
    bool InterruptRequested() override { return interrupt; }
    void SetInterruptRequested(bool on) override { interrupt = on; }
    void EndProgram(int code) override { exitCode = code; }
};

// A clock whose time moves only when the program sleeps; setting it is recorded.
class FakeClock : public platform::ClockService {
public:
    std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    std::uint32_t ticks = 1000;
    long long sleptMs = 0;
    std::vector<platform::UtcTime> setTimes;
    bool synchronised = false;

    std::chrono::system_clock::time_point Now() override { return now; }
    std::uint32_t TickCountMs() override { return ticks; }
    void SleepMs(int ms) override;
    bool SetSystemClockUtc(const platform::UtcTime& t) override
    {
        setTimes.push_back(t);
        return true;
    }
    bool SystemClockSynchronised() override { return synchronised; }
};

struct ScopedUI {
    ScopedUI();
    ~ScopedUI();
    FakeUserInterface* operator->() { return fake; }
    FakeUserInterface* fake;
    std::unique_ptr<UserInterface> old;
};

struct ScopedClock {
    ScopedClock();
    ~ScopedClock();
    FakeClock* operator->() { return fake; }
    FakeClock* fake;
    std::unique_ptr<platform::ClockService> old;
};

// Runs `check` in a child process as an unprivileged user when the tests run as
// root (root ignores permissions); true when it returned true.
bool RunWithoutPrivileges(const std::function<bool()>& check);

// Sets TZ for the lifetime of the object.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz);
    ~ScopedTimeZone();

private:
    std::string old_;
    bool had_;
};

} // namespace qx::test
