/* The authentication component: a replaceable shared library that signs a
 * user in with the organisation's identity provider. qxlogin loads it at run
 * time from its own folder (QXAUTH_LIBRARY_NAME) and uses only this interface,
 * so an organisation may put its own build in its place.
 *
 * Threads: every call comes from one thread of the program (its user-interface
 * thread). The result event runs on a thread of the component, never inside a
 * call of this interface; it must not block and must not call back into the
 * session. Texts are UTF-8 and valid only during the call that passes them.
 *
 * Order of calls for one sign-in: qxauth_session_create, qxauth_set_auth_type,
 * qxauth_set_token_refresh, qxauth_set_owner_window, qxauth_authorize; then
 * exactly one result event, unless qxauth_session_destroy came first.
 *
 * Every call returns QXAUTH_OK or QXAUTH_FAILED; on failure `error->text`
 * holds a ready-to-show reason. `error` may be NULL. */
#ifndef QX_AUTHENTICATION_COMPONENT_H
#define QX_AUTHENTICATION_COMPONENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QXAUTH_LIBRARY_NAME "liborvalis_authentication.so"
#define QXAUTH_INTERFACE_VERSION 1

#if defined(__GNUC__)
#define QXAUTH_EXPORT __attribute__((visibility("default")))
#else
#define QXAUTH_EXPORT
#endif

enum { QXAUTH_OK = 0, QXAUTH_FAILED = 1 };

/* A C interface keeps C's names. NOLINTBEGIN(readability-identifier-naming) */
typedef struct qxauth_error {
    char text[1024];
} qxauth_error;

/* The outcome of one authorise call. */
typedef struct qxauth_result {
    int authorised;           /* 1: signed in and the ID token passed every check */
    const char* message;      /* why not, when authorised is 0 */
    const char* user_name;    /* preferred_username, else name */
    const char* user_id;      /* oid, else sub */
    const char* tenant_id;    /* tid, else the tenant asked for */
    const char* client_id;    /* the application */
    const char* token_expiry; /* "MM/dd/yyyy hh:mm:ss", local time */
} qxauth_result;

typedef void (*qxauth_event)(void* context, const qxauth_result* result);

typedef struct qxauth_session qxauth_session;

/* The QXAUTH_INTERFACE_VERSION the library was built with. */
QXAUTH_EXPORT int qxauth_interface_version(void);

/* Creates a session whose results go to `on_result` with `context`. */
QXAUTH_EXPORT int qxauth_session_create(qxauth_event on_result, void* context, qxauth_session** session,
                                        qxauth_error* error);

/* Ends a pending sign-in and frees the session. When it returns, no event of
 * this session runs or will run. Never call it from inside the event. */
QXAUTH_EXPORT void qxauth_session_destroy(qxauth_session* session);

QXAUTH_EXPORT int qxauth_set_auth_type(qxauth_session* session, const char* auth_type, qxauth_error* error);
QXAUTH_EXPORT int qxauth_set_token_refresh(qxauth_session* session, int refresh, qxauth_error* error);
/* The program's main window (an X11 window id, or 0). */
QXAUTH_EXPORT int qxauth_set_owner_window(qxauth_session* session, uint64_t window, qxauth_error* error);
/* Starts the sign-in and returns; the outcome arrives through the event. */
QXAUTH_EXPORT int qxauth_authorize(qxauth_session* session, const char* tenant_id, const char* application_id,
                                   qxauth_error* error);
/* NOLINTEND(readability-identifier-naming) */

#ifdef __cplusplus
}
#endif

#endif
