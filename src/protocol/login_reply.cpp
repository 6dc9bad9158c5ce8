/*
 * Sorts a login answer by its message text first: three known texts decide the status whatever the
 * error flag says, and only for other texts does the flag choose between Failed and SignedIn. The
 * status then decides how the shared fields are read, since string2 is a scrambled password in one
 * case and the host's time in the other.
 */
#include "protocol/login_reply.h"

#include "common/text.h"

namespace qx {

LoginReply LoginReply::Read(const TXMLResponse& r, const std::string& message)
{
    LoginReply reply;
    reply.message = message;
    const std::string status = UpperText(message);
    if (status == "INVALID PASSWORD")
        reply.status = Status::InvalidPassword;
    else if (status == "FORCE PASSWORD CHANGE")
        reply.status = Status::PasswordChangeForced;
    else if (status == "PASSWORD EXPIRED")
        reply.status = Status::PasswordExpired;
    else
        reply.status = r.error ? Status::Failed : Status::SignedIn;
    if (reply.PasswordChangeDue()) {
        reply.change.scribe = r.string1;
        reply.change.scrambledPassword = r.string2;
        reply.change.rulesText = r.string3;
        reply.change.rulesValues = r.string4;
        reply.change.pastPasswords = r.String5;
        reply.change.caseSensitive = r.Boolean1;
        return reply;
    }
    // Failed and InvalidPassword replies get here too, so check the status before using these
    // fields.
    reply.serialNo = r.serialno;
    reply.version = r.remversion;
    reply.build = r.rembuild;
    reply.installURL = r.installurl;
    reply.userID = r.string3;
    reply.doctor = r.string4;
    reply.clientExe = r.String5.empty() ? std::string("qxclient.exe") : r.String5;
    reply.doctorOID = r.String6;
    reply.hostDate = r.string1;
    reply.hostTime = r.string2;
    return reply;
}

} // namespace qx
