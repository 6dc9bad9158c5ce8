#include "auth/single_sign_on.h"

#include "common/messages.h"
#include "common/translation.h"
#include "common/ui.h"
#include "platform/error.h"

namespace qx {

const char* const kAuthenticationInitFailed = "Orvalis.Authentication.DLL init failed.";

SingleSignOn::SingleSignOn(SingleSignOnWindow& window, std::string componentFolder, PostToUiThread post,
                           ComponentCheck check)
    : window_(window), folder_(std::move(componentFolder)), post_(std::move(post)), check_(std::move(check)),
      self_(std::make_shared<SingleSignOn*>(this))
{}

SingleSignOn::~SingleSignOn()
{
    *self_ = nullptr;
    // Sessions end (and join the component's threads) before the window goes.
    sessions_.clear();
}

void SingleSignOn::Abandon()
{
    ++attempt_;
    if (current_)
        current_->Close();
    current_ = nullptr;
}

void SingleSignOn::StartSingleSignOn(const TAuthenInfo& info)
{
    Abandon();
    // 1. A new session for every attempt. Its result comes back through the
    //    user-interface thread, and only while this object lives.
    std::weak_ptr<SingleSignOn*> weakSelf = self_;
    PostToUiThread post = post_;
    auto wake = [post, weakSelf] {
        if (post)
            post([weakSelf] {
                if (const auto self = weakSelf.lock(); self && *self)
                    (*self)->DeliverPending();
            });
    };
    sessions_.push_back(std::make_unique<TOAuthSession>(folder_, std::move(wake), check_));
    current_ = sessions_.back().get();
    current_->OnAuthorizationInvoked = [this](TOAuthSession& s, const AuthorizationResult& r) {
        AuthorizationInvoked(s, r);
    };
    // 2.-4. Failures here (no component, say) reach the Next action.
    current_->SetAuthType(info.AuthType);
    current_->SetTokenRefresh(info.AuthTokenRefresh);
    current_->SetOwnerWindow(window_.OwnerWindowHandle());
    // 5.
    try {
        current_->Authorize(info.AuthOrgID, info.AuthAppID);
        window_.SignOnWaiting();
    } catch (const Error& e) {
        UI().ShowMessageBox(MessageBoxType::Plain, kApplicationTitle,
                            Translate("Login.MainForm", kAuthenticationInitFailed) + "\r\n" + e.what(),
                            MessageButtons::Ok);
    }
}

void SingleSignOn::DeliverPending()
{
    if (current_)
        current_->DeliverPending();
}

void SingleSignOn::AuthorizationInvoked(TOAuthSession& session, const AuthorizationResult& result)
{
    if (&session != current_)
        return; // an abandoned attempt
    const std::uint64_t attempt = attempt_;
    window_.SetAuthenInfoText(Translate("Login.MainForm", "Authorization invoked"));
    std::string details;
    if (result.Authorized) {
        window_.SignOnAuthorized(result.TenantID, result.ClientID);
        if (window_.SettingsFileFound())
            details = TokenDetailsText(result);
    } else {
        details = result.Message;
        window_.SignOnRefused();
    }
    window_.SetAuthenInfoText(details);
    if (!result.Authorized)
        return;
    // The window stays responsive for the 2 seconds; whatever the user does
    // meanwhile (Escape, closing) ends this attempt and drops the Next action.
    const std::weak_ptr<SingleSignOn*> alive = self_;
    WaitTicks(36);
    const auto self = alive.lock();
    if (!self || !*self || attempt_ != attempt || current_ != &session)
        return;
    window_.RunNextAction();
}

std::string SingleSignOn::TokenDetailsText(const AuthorizationResult& r)
{
    return "Token Expires On: " + r.TokenExpiry + "\r\nTenant ID: " + r.TenantID + "\r\nClient ID: " + r.ClientID +
           "\r\nUser Name:  " + r.UserName + "\r\nUser ID: " + r.UserID + "\r\n";
}

} // namespace qx
