#include "protocol/login_reply.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TXMLResponse Response(bool error)
{
    TXMLResponse r("token");
    r.error = error;
    r.serialno = "42";
    r.remversion = "5.6";
    r.rembuild = "2306";
    r.installurl = "https://h/updates";
    r.string1 = "2024-01-02";
    r.string2 = "03:04:05";
    r.string3 = "u7";
    r.string4 = "Dr. A";
    r.String5 = "";
    r.String6 = "oid";
    r.Boolean1 = true;
    return r;
}

TEST(LoginReply, StatusTextsInAnyCase)
{
    using S = LoginReply::Status;
    const struct {
        const char* message;
        bool error;
        S status;
    } cases[] = {
        {"", false, S::SignedIn},
        {"INVALID PASSWORD", true, S::InvalidPassword},
        {"invalid password", true, S::InvalidPassword},
        {"Force Password Change", true, S::PasswordChangeForced},
        {"password expired", false, S::PasswordExpired},
        {"No such user", true, S::Failed},
        {"", true, S::Failed},
        {"INVALID PASSWORD ", true, S::Failed}, // the whole text, nothing more
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoginReply::Read(Response(c.error), c.message).status, c.status) << c.message;
}

TEST(LoginReply, FieldsOfASignInAndOfAPasswordChange)
{
    const LoginReply in = LoginReply::Read(Response(false), "");
    EXPECT_EQ(in.serialNo, "42");
    EXPECT_EQ(in.userID, "u7");
    EXPECT_EQ(in.doctor, "Dr. A");
    EXPECT_EQ(in.clientExe, "qxclient.exe"); // String5 empty
    EXPECT_EQ(in.doctorOID, "oid");
    EXPECT_EQ(in.hostDate, "2024-01-02");
    EXPECT_EQ(in.hostTime, "03:04:05");
    EXPECT_EQ(in.installURL, "https://h/updates");

    TXMLResponse r = Response(true);
    r.String5 = "old1,old2";
    const LoginReply change = LoginReply::Read(r, "PASSWORD EXPIRED");
    EXPECT_TRUE(change.PasswordChangeDue());
    EXPECT_EQ(change.change.scribe, "2024-01-02");
    EXPECT_EQ(change.change.scrambledPassword, "03:04:05");
    EXPECT_EQ(change.change.rulesText, "u7");
    EXPECT_EQ(change.change.rulesValues, "Dr. A");
    EXPECT_EQ(change.change.pastPasswords, "old1,old2");
    EXPECT_TRUE(change.change.caseSensitive);
}

} // namespace
} // namespace qx
