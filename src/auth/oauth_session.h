#pragma once
// `TOAuthSession`: the program's handle on the replaceable authentication component, loaded on
// first use. It hands the component's one result back on the user-interface thread only
// (`DeliverPending`), never on the component's thread, and none after `Close` or destruction.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qx {

// The values of one authorisation result, as the component reported them.
struct AuthorizationResult {
    bool Authorized = false;
    std::string Message, UserName, UserID, TenantID, ClientID, TokenExpiry;
};

// The program's handle on the authentication component: a session of the
// library QXAUTH_LIBRARY_NAME, loaded with dlopen from `componentFolder` on
// first use (SetAuthType). Every failure throws qx::Error with the
// component's text; a missing or unusable library fails that first call.
//
// Threads: all calls, and the handler, on the user-interface thread. The
// component reports on a thread of its own; the result is only handed over
// there: `wake` (any thread) asks the user-interface thread to call
// DeliverPending(), which runs OnAuthorizationInvoked.
// Judges the component's file before it is loaded; raises qx::Error, ready to
// show, to refuse it. The program's own refuses a file that another user could
// have changed. The library is then loaded by its path (it finds its settings
// beside itself), which is sound once no other user can change the folders.
using ComponentCheck = std::function<void(const std::string& path)>;

class TOAuthSession {
public:
    using Handler = std::function<void(TOAuthSession& sender, const AuthorizationResult& result)>;

    TOAuthSession(std::string componentFolder, std::function<void()> wake, ComponentCheck check = {});
    ~TOAuthSession(); // ends a pending sign-in; no result is delivered after it
    TOAuthSession(const TOAuthSession&) = delete;
    TOAuthSession& operator=(const TOAuthSession&) = delete;

    Handler OnAuthorizationInvoked;

    void SetAuthType(const std::string& authType);
    void SetTokenRefresh(bool refresh);
    void SetOwnerWindow(std::uint64_t window);
    void Authorize(const std::string& tenantID, const std::string& applicationID);

    // Ends a pending sign-in and unloads the component; a late result is dropped.
    void Close();
    // Runs the handler for a result that arrived; false when none waits. The
    // handler is its last act, so the handler may destroy this session.
    bool DeliverPending();

private:
    struct Component;
    struct Mailbox;
    Component& Loaded();

    std::string folder_;
    ComponentCheck check_;
    std::shared_ptr<Mailbox> mailbox_;
    std::unique_ptr<Component> component_;
};

} // namespace qx
