/*
 * Loads the authentication library on demand, drives one session in it and carries its result from
 * the component's thread to the user-interface thread. Each setting or sign-in call first makes
 * sure that the library is loaded, then turns a failed status into an exception. The result
 * travels through a mailbox: the callback stores a copy and wakes the other thread, which later
 * takes it out and runs the handler. The mailbox must outlive the session, because the component
 * holds a plain pointer to it.
 */
#include "auth/oauth_session.h"

#include "auth/sso/authentication_component.h"
#include "platform/error.h"

#include <dlfcn.h>
#include <mutex>
#include <optional>

namespace qx {

// The slot shared by both threads. The mutex guards only the result; wake is set in the
// constructor, before a session can exist, and is not changed afterwards, so it is read without
// the lock.
struct TOAuthSession::Mailbox {
    std::mutex mutex;
    std::optional<AuthorizationResult> result;
    std::function<void()> wake;

    // On the component's thread: copy, hand over, wake the user-interface thread.
    static void OnResult(void* context, const qxauth_result* r) noexcept
    {
        auto* box = static_cast<Mailbox*>(context);
        try {
            // A null string becomes an empty one, since building a std::string from null is
            // undefined.
            auto text = [](const char* s) { return std::string(s ? s : ""); };
            AuthorizationResult result{r->authorised != 0, text(r->message),   text(r->user_name),   text(r->user_id),
                                       text(r->tenant_id), text(r->client_id), text(r->token_expiry)};
            {
                std::lock_guard lock(box->mutex);
                box->result = std::move(result);
            }
            // Called after the lock is released, so a wake that leads straight to DeliverPending
            // does not block on the mutex.
            if (box->wake)
                box->wake();
        } catch (...) {
            // Nothing may cross into the component; the attempt then simply stays pending.
        }
    }
};

// Owns the library and the session inside it. The function pointers are valid only while the
// library is open; the destructor body runs before the members are destroyed, so the session ends
// before dlclose.
struct TOAuthSession::Component {
    struct LibraryCloser {
        void operator()(void* handle) const { ::dlclose(handle); }
    };
    std::unique_ptr<void, LibraryCloser> library;
    qxauth_session* session = nullptr;
    decltype(&qxauth_session_destroy) destroy = nullptr;
    decltype(&qxauth_set_auth_type) setAuthType = nullptr;
    decltype(&qxauth_set_token_refresh) setTokenRefresh = nullptr;
    decltype(&qxauth_set_owner_window) setOwnerWindow = nullptr;
    decltype(&qxauth_authorize) authorize = nullptr;

    ~Component()
    {
        if (session)
            destroy(session); // joins the component's threads before the library goes
    }
};

namespace {

void Check(int status, const qxauth_error& error)
{
    if (status != QXAUTH_OK)
        throw Error(error.text[0] ? std::string(error.text) : std::string("The authentication component failed."),
                    ErrorKind::Program);
}

} // namespace

TOAuthSession::TOAuthSession(std::string componentFolder, std::function<void()> wake, ComponentCheck check)
    : folder_(std::move(componentFolder)), check_(std::move(check)), mailbox_(std::make_shared<Mailbox>())
{
    if (!folder_.empty() && folder_.back() != '/')
        folder_ += '/';
    mailbox_->wake = std::move(wake);
}

TOAuthSession::~TOAuthSession() { Close(); }

void TOAuthSession::Close()
{
    // The component goes first: its end joins its threads, so no result can arrive after the
    // mailbox is emptied. In the other order a late one could stay behind.
    component_.reset();
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->result.reset();
}

TOAuthSession::Component& TOAuthSession::Loaded()
{
    if (component_)
        return *component_;
    const std::string path = folder_ + QXAUTH_LIBRARY_NAME;
    // Kept local until every step has succeeded. An exception on the way unloads the library and
    // leaves component_ empty, so the next call starts afresh.
    auto c = std::make_unique<Component>();
    // Must come before dlopen, which already runs the library's own initialisation code.
    if (check_)
        check_(path);
    // RTLD_NOW makes unresolved functions fail here instead of in the middle of a sign-in;
    // RTLD_LOCAL keeps the library's symbols from serving libraries loaded later.
    c->library.reset(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!c->library) {
        const char* why = ::dlerror();
        throw Error("The authentication component could not be loaded: " + std::string(why ? why : path),
                    ErrorKind::Program);
    }
    auto symbol = [&](const char* name) {
        void* f = ::dlsym(c->library.get(), name);
        if (!f)
            throw Error("The authentication component " + path + " is not usable: it lacks " + name + ".",
                        ErrorKind::Program);
        return f;
    };
    // Checked before the other functions are looked up, so a library of another version is
    // reported as such and not as lacking a name.
    const auto version = reinterpret_cast<decltype(&qxauth_interface_version)>(symbol("qxauth_interface_version"));
    if (version() != QXAUTH_INTERFACE_VERSION)
        throw Error("The authentication component " + path + " is not usable: it speaks interface version " +
                        std::to_string(version()) + ", this program version " +
                        std::to_string(QXAUTH_INTERFACE_VERSION) + ".",
                    ErrorKind::Program);
    const auto create = reinterpret_cast<decltype(&qxauth_session_create)>(symbol("qxauth_session_create"));
    c->destroy = reinterpret_cast<decltype(&qxauth_session_destroy)>(symbol("qxauth_session_destroy"));
    c->setAuthType = reinterpret_cast<decltype(&qxauth_set_auth_type)>(symbol("qxauth_set_auth_type"));
    c->setTokenRefresh = reinterpret_cast<decltype(&qxauth_set_token_refresh)>(symbol("qxauth_set_token_refresh"));
    c->setOwnerWindow = reinterpret_cast<decltype(&qxauth_set_owner_window)>(symbol("qxauth_set_owner_window"));
    c->authorize = reinterpret_cast<decltype(&qxauth_authorize)>(symbol("qxauth_authorize"));
    qxauth_error error{};
    // The mailbox outlives the component session: destroy() joins before it goes.
    Check(create(&Mailbox::OnResult, mailbox_.get(), &c->session, &error), error);
    component_ = std::move(c);
    return *component_;
}

void TOAuthSession::SetAuthType(const std::string& authType)
{
    auto& c = Loaded();
    qxauth_error error{};
    Check(c.setAuthType(c.session, authType.c_str(), &error), error);
}

void TOAuthSession::SetTokenRefresh(bool refresh)
{
    auto& c = Loaded();
    qxauth_error error{};
    Check(c.setTokenRefresh(c.session, refresh ? 1 : 0, &error), error);
}

void TOAuthSession::SetOwnerWindow(std::uint64_t window)
{
    auto& c = Loaded();
    qxauth_error error{};
    Check(c.setOwnerWindow(c.session, window, &error), error);
}

void TOAuthSession::Authorize(const std::string& tenantID, const std::string& applicationID)
{
    auto& c = Loaded();
    qxauth_error error{};
    Check(c.authorize(c.session, tenantID.c_str(), applicationID.c_str(), &error), error);
}

bool TOAuthSession::DeliverPending()
{
    std::optional<AuthorizationResult> result;
    {
        std::lock_guard lock(mailbox_->mutex);
        // Swapping with an empty value takes the result out, so it is delivered once, and lets the
        // handler run without the lock.
        result.swap(mailbox_->result);
    }
    if (!result)
        return false;
    if (OnAuthorizationInvoked) {
        const Handler handler = OnAuthorizationInvoked; // survives the session's end inside the call
        handler(*this, *result);
    }
    // Also true when no handler is set; the result is then used up. No member may be touched after
    // the handler, which may have destroyed this object.
    return true;
}

} // namespace qx
