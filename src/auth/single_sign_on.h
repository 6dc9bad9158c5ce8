#pragma once
// Single sign-on as the login window sees it: `SingleSignOn` hands a user who is not "BASIC" to
// the authentication component (`TOAuthSession`) and turns its one result into the window's next
// step (`SingleSignOnWindow`). One attempt at a time; a result that arrives after the user left
// the attempt, or after the window went, is dropped.
#include "auth/authen_info.h"
#include "auth/oauth_session.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qx {

// What single sign-on needs from the login window. Called on the
// user-interface thread only.
class SingleSignOnWindow {
public:
    virtual ~SingleSignOnWindow() = default;
    virtual void SetAuthenInfoText(const std::string& text) = 0; // LabelAuthenInfo
    // Success: BackPending := false, TenantID and ClientID stored in the session state.
    virtual void SignOnAuthorized(const std::string& tenantID, const std::string& clientID) = 0;
    // Failure: BackPending := true, ButtonNext enabled with caption "Back".
    virtual void SignOnRefused() = 0;
    // The sign-in went to the browser and its outcome is awaited: the window
    // tells the user where to finish it and offers to cancel.
    virtual void SignOnWaiting() {}
    virtual bool SettingsFileFound() const = 0;
    virtual std::uint64_t OwnerWindowHandle() const = 0;
    virtual void RunNextAction() = 0; // ButtonNextClick
};

// Hands a function to the user-interface thread; callable from any thread.
using PostToUiThread = std::function<void(std::function<void()>)>;

// The login window's side of single sign-on: StartSingleSignOn and
// AuthorizationInvoked. Owned by the login window; one attempt at a time.
//
// Call order: StartSingleSignOn on the Next action; the result arrives later
// through `post` as AuthorizationInvoked on the user-interface thread. The
// window calls Abandon() when the user leaves the attempt (Escape, Back, a
// new lookup) and destroys this object when it closes: a late result, or the
// Next action still waiting out the 2 seconds, is then dropped.
class SingleSignOn {
public:
    // `componentFolder`: where the component library lies (the program folder);
    // `check` judges it before it is loaded (see TOAuthSession).
    SingleSignOn(SingleSignOnWindow& window, std::string componentFolder, PostToUiThread post,
                 ComponentCheck check = {});
    ~SingleSignOn();
    SingleSignOn(const SingleSignOn&) = delete;
    SingleSignOn& operator=(const SingleSignOn&) = delete;

    // Errors before the authorise call propagate (the Next action shows them
    // as "Login Error"); a failed authorise call shows its message box and returns.
    void StartSingleSignOn(const TAuthenInfo& info);
    void AuthorizationInvoked(TOAuthSession& session, const AuthorizationResult& result);
    void Abandon();
    // Runs AuthorizationInvoked for a result that has arrived (what `post` does).
    void DeliverPending();

    // The session of the current attempt (null before the first).
    TOAuthSession* Session() const { return current_; }

    // The token details text shown after a successful sign-in.
    static std::string TokenDetailsText(const AuthorizationResult& result);

private:
    SingleSignOnWindow& window_;
    std::string folder_;
    PostToUiThread post_;
    ComponentCheck check_;
    std::vector<std::unique_ptr<TOAuthSession>> sessions_; // earlier attempts stay until the window goes
    TOAuthSession* current_ = nullptr;
    std::uint64_t attempt_ = 0;
    std::shared_ptr<SingleSignOn*> self_; // tells waits and posted calls whether this object still lives
};

extern const char* const kAuthenticationInitFailed; // "Orvalis.Authentication.DLL init failed."

} // namespace qx
