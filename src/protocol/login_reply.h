#pragma once
// `LoginReply`: what the host's answer to "Login" means (signed in, wrong password, a password
// change due with the group's rules, or the host's own error), decided in this one place from
// the response's general-purpose fields.
#include "protocol/xml_messages.h"

#include <string>

namespace qx {

// What the host's answer to a "Login" request means. The host reuses the
// response's general-purpose fields; this is the one place that knows which
// field carries what.
struct LoginReply {
    enum class Status {
        SignedIn,
        InvalidPassword,      // "INVALID PASSWORD"
        PasswordChangeForced, // "FORCE PASSWORD CHANGE"
        PasswordExpired,      // "PASSWORD EXPIRED"
        Failed,               // the host reported another error (its text in `message`)
    };
    Status status = Status::Failed;
    std::string message; // the response's errormsg, as sent

    // Signed in.
    std::string serialNo, version, build, installURL;
    std::string userID;             // string3: host user identifier
    std::string doctor;             // string4
    std::string clientExe;          // String5, "qxclient.exe" when empty
    std::string doctorOID;          // String6
    std::string hostDate, hostTime; // string1, string2: the host's clock (UTC)

    // A password change is due.
    struct PasswordChange {
        std::string scribe;            // string1
        std::string scrambledPassword; // string2: the current password, ScrambleText form
        std::string rulesText;         // string3
        std::string rulesValues;       // string4
        std::string pastPasswords;     // String5
        bool caseSensitive = false;    // Boolean1
    } change;

    bool PasswordChangeDue() const
    {
        return status == Status::PasswordChangeForced || status == Status::PasswordExpired;
    }

    // Reads a parsed response and the message ParseResponse handed over. The
    // status texts are recognised in any letter case.
    static LoginReply Read(const TXMLResponse& response, const std::string& message);
};

} // namespace qx
