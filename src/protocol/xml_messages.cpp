/*
 * Writes requests as XML and reads responses into fields through the text-level readers and
 * writers. Both classes keep a private copy of the application token, which a request sends and a
 * response must repeat. ParseXML goes in order through root element, token, reset, single fields
 * and file list. It calls Clear itself once the token matches, so a response object can be reused.
 */
#include "protocol/xml_messages.h"

#include "platform/deployment.h"
#include "platform/unicode.h"
#include "protocol/xml_text.h"

namespace qx {

TXMLRequest::TXMLRequest() : TXMLRequest(platform::Deployment().Require("ApplicationToken")) {}

TXMLRequest::TXMLRequest(std::string applicationToken) : token_(std::move(applicationToken)) { Clear(); }

void TXMLRequest::Clear()
{
    // The token is moved out first because the assignment below replaces token_ as well. That
    // assignment must use the Blank constructor: the others call Clear and would recurse without
    // end.
    std::string token = std::move(token_);
    *this = TXMLRequest(Blank{}); // every field back to its member default
    token_ = token;
    apptoken = std::move(token);
    direction = "F";
}

// Blank text fields are left out, but apptoken, request and errstr are written even when empty,
// and so are numbers and booleans at their defaults: a cleared request still carries maxrecords
// with 20.
std::string TXMLRequest::AsXML() const
{
    std::string x;
    x.reserve(2048);
    auto text = [&](const char* name, const std::string& v) { x += XMLElement(name, v, true); };
    auto integer = [&](const char* name, std::int32_t v) { x += XMLIntegerElement(name, v); };
    auto boolean = [&](const char* name, bool v) { x += XMLBooleanElement(name, v); };
    x += XMLOpenTag("orvalis_request");
    x += XMLOpenTag("header");
    x += XMLElement("apptoken", apptoken, false);
    x += XMLElement("request", request, false);
    x += XMLElement("errstr", errstr, false);
    text("version", version);
    text("build", build);
    text("serialno", serialno);
    text("domain", domain);
    text("loginid", loginid);
    text("scribe", scribe);
    text("password", password);
    text("tnetjob", tnetjob);
    text("workpool", workpool);
    text("compdate", compdate);
    text("comptime", comptime);
    text("site", site);
    text("searchstr", searchstr);
    text("startkey", startkey);
    text("direction", direction);
    text("tablename", tablename);
    text("tablefilter", tablefilter);
    text("expression", expression);
    text("key", key);
    text("filename", filename);
    text("filemask", filemask);
    text("filepath", filepath);
    integer("filesize", filesize);
    integer("filecrc", filecrc);
    text("hosturl", hosturl);
    integer("numreports", numreports);
    text("indexname", indexname);
    integer("maxrecords", maxrecords);
    boolean("nocheckout", nocheckout);
    text("sitecodeforusers", sitecodeforusers);
    text("trans_date", trans_date);
    text("trans_time", trans_time);
    text("addendum", addendum);
    boolean("tessaphonhost", tessaphonhost);
    text("facility", facility);
    text("String1", String1);
    text("String2", String2);
    text("String3", String3);
    text("String4", String4);
    text("String5", String5);
    text("String6", String6);
    text("report_id", report_id);
    boolean("encrypted", encrypted);
    text("beginrange", beginrange);
    text("endrange", endrange);
    text("sql", sql);
    text("sqlconnectionpath", sqlconnectionpath);
    integer("ReportVersion", ReportVersion);
    boolean("boolean1", boolean1);
    boolean("boolean2", boolean2);
    boolean("boolean3", boolean3);
    boolean("boolean4", boolean4);
    boolean("boolean5", boolean5);
    text("GWAlias", GWAlias);
    text("GWID", GWID);
    text("GWService", GWService);
    x += XMLCloseTag("header");
    x += XMLCloseTag("orvalis_request");
    return x;
}

TXMLResponse::TXMLResponse() : TXMLResponse(platform::Deployment().Require("ApplicationToken")) {}

TXMLResponse::TXMLResponse(std::string applicationToken) : token_(std::move(applicationToken)) { Clear(); }

// Leaves apptoken and token_ alone: ParseXML calls this after storing the received apptoken, and
// token_ must last for the next response.
void TXMLResponse::Clear()
{
    ParseError.clear();
    request.clear();
    status = "OK";
    error = false;
    errormsg = key = date = site = tnetjob = "";
    string1 = string2 = string3 = string4 = "";
    String5 = String6 = String7 = String8 = String9 = String10 = "";
    integer1 = integer2 = integer3 = integer4 = integer5 = integer6 = 0;
    Boolean1 = Boolean2 = Boolean3 = Boolean4 = Boolean5 = Boolean6 = false;
    filecount = numfiles = 0;
    serialno = remversion = rembuild = remfolder = installurl = "";
    Files.fill(TXMLFileEntry{});
}

bool TXMLResponse::ParseXML(const std::string& document)
{
    ParseError.clear();
    const std::string root = XMLTagText("orvalis_response", document);
    if (root.empty()) {
        ParseError = "Malformed response";
        return false;
    }
    apptoken = XMLReadString("apptoken", root, "");
    // Checked before Clear, so a response with another token is refused while the fields of the
    // previous one stay; only ParseError and apptoken have changed.
    if (apptoken != token_) {
        ParseError = "Malformed application response";
        return false;
    }
    Clear();
    auto str = [&](const char* name) { return XMLReadString(name, root, ""); };
    auto num = [&](const char* name) { return XMLReadInteger(name, root, 0); };
    auto flag = [&](const char* name) { return XMLReadBoolean(name, root, false); };
    request = XMLReadString("request", root, "request");
    // Upper-cased so that the comparison with ERROR below ignores case. A missing status replaces
    // the OK from Clear with an empty text.
    status = platform::Utf8Upper(str("status"));
    error = flag("error");
    errormsg = str("errormsg");
    key = str("key");
    date = str("date");
    site = str("site");
    tnetjob = str("tnetjob");
    string1 = str("string1");
    string2 = str("string2");
    string3 = str("string3");
    string4 = str("string4");
    String5 = str("String5");
    String6 = str("String6");
    String7 = str("String7");
    String8 = str("String8");
    String9 = str("String9");
    String10 = str("String10");
    integer1 = num("integer1");
    integer2 = num("integer2");
    integer3 = num("integer3");
    integer4 = num("integer4");
    integer5 = num("integer5");
    integer6 = num("integer6");
    Boolean1 = flag("Boolean1");
    Boolean2 = flag("Boolean2");
    Boolean3 = flag("Boolean3");
    Boolean4 = flag("Boolean4");
    Boolean5 = flag("Boolean5");
    Boolean6 = flag("Boolean6");
    serialno = str("serialno");
    remversion = str("remversion");
    rembuild = str("rembuild");
    remfolder = str("remfolder");
    installurl = str("installurl");
    filecount = num("filecount");
    // An ERROR status sets the flag even when the error element is absent or false; error can also
    // be true under another status.
    if (status == "ERROR")
        error = true;

    // Searched in the whole document rather than in root, so the list is found inside the response
    // element or after it.
    const std::string list = XMLTagText("files", document);
    if (list.empty())
        return true;
    numfiles = XMLReadInteger("numfiles", list, 0);
    if (numfiles == 0)
        return true;
    // File(i) does no range check, so this limit keeps the loop below inside the Files array.
    if (numfiles > kMaxResponseFiles) {
        ParseError = "The response lists " + std::to_string(numfiles) + " files; at most " +
                     std::to_string(kMaxResponseFiles) + " are allowed";
        return false;
    }
    std::string name, content, status2, rest;
    XMLReadElement(list, name, content, status2, rest); // the "numfiles" element
    // Once a list is read ParseError holds a status text, OK included, so success shows in the
    // return value and not in an empty ParseError.
    ParseError = status2;
    std::string remaining = rest;
    for (int i = 1; i <= numfiles; ++i) {
        // The source and rest must be different strings, because XMLReadElement clears its outputs
        // before it scans. If 3 files are announced and 2 sent, entries 1 and 2 are filled, the
        // third read reports No Opening Tag, and the method still returns true with numfiles at 3;
        // Filled tells which entries were read.
        XMLReadElement(remaining, name, content, status2, rest);
        ParseError = status2;
        if (status2 != "OK")
            break; // the list broke: this and every later entry stay empty
        // The reader upper-cases names, so the tag matches here in any case, while the field tags
        // inside it must match exactly. Entries read before a wrong tag stay filled.
        if (name != "FILE") {
            ParseError = "Invalid tag found: " + name;
            return false;
        }
        remaining = rest;
        auto cut = [](const std::string& s) { return platform::Utf8Prefix(s, kFileEntryTextLimit); };
        TXMLFileEntry& e = File(i);
        e.Filled = true;
        e.filename = cut(XMLReadString("filename", content, ""));
        e.path = cut(XMLReadString("path", content, ""));
        e.url = cut(XMLReadString("url", content, ""));
        e.site = cut(XMLReadString("site", content, ""));
        e.reportkey = cut(XMLReadString("reportkey", content, ""));
        e.trans_date = cut(XMLReadString("trans_date", content, ""));
        e.size = XMLReadInteger("size", content, 0);
        e.encrypted = XMLReadBoolean("encrypted", content, false);
        e.zipped = XMLReadBoolean("zipped", content, false);
    }
    return true;
}

} // namespace qx
