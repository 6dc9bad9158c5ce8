#pragma once
// `TXMLRequest` and `TXMLResponse`: the request and response documents of every host exchange,
// with a `TXMLFileEntry` per file a response lists (at most `kMaxResponseFiles`). The application
// token comes from the ApplicationToken deployment setting unless given.
#include <array>
#include <cstdint>
#include <string>

namespace qx {

class TXMLRequest {
public:
    TXMLRequest(); // token from the deployment settings
    explicit TXMLRequest(std::string applicationToken);

    void Clear();
    std::string AsXML() const;

    // Fields in the class's own order; AsXML writes them in document order.
    std::string apptoken, errstr, request, version, build, serialno, domain, loginid, scribe, password, tnetjob;
    bool nocheckout = false;
    std::string workpool, compdate, comptime, site;
    std::int32_t numreports = 20;
    std::string tablefilter, tablename, indexname, expression;
    std::int32_t maxrecords = 20;
    std::string searchstr, startkey, direction, key, filename, filemask, filepath;
    std::int32_t filesize = 0, filecrc = 0;
    std::string hosturl, sitecodeforusers, trans_date, trans_time, addendum;
    bool tessaphonhost = false;
    std::string facility, report_id;
    bool encrypted = false;
    std::string beginrange, endrange, sql, sqlconnectionpath;
    std::int32_t ReportVersion = 0;
    std::string String1, String2, String3, String4, String5, String6;
    bool boolean1 = false, boolean2 = false, boolean3 = false, boolean4 = false, boolean5 = false;
    std::string GWAlias, GWID, GWService;

private:
    struct Blank {};
    explicit TXMLRequest(Blank) {}
    std::string token_;
};

// One downloadable file of a response; texts hold at most 255 characters.
struct TXMLFileEntry {
    std::string filename, path;
    std::int32_t size = 0;
    std::string url;
    bool encrypted = false, zipped = false, Filled = false;
    std::string site, reportkey, trans_date;
};

constexpr int kMaxResponseFiles = 500;
constexpr std::size_t kFileEntryTextLimit = 255;

class TXMLResponse {
public:
    TXMLResponse();
    explicit TXMLResponse(std::string applicationToken);

    void Clear();
    // True when the response is accepted; otherwise ParseError says why.
    bool ParseXML(const std::string& document);

    // Entry i, numbered from 1 to kMaxResponseFiles.
    TXMLFileEntry& File(int i) { return Files[static_cast<std::size_t>(i - 1)]; }
    const TXMLFileEntry& File(int i) const { return Files[static_cast<std::size_t>(i - 1)]; }

    std::string apptoken, ParseError, request, status;
    bool error = false;
    std::string errormsg, key, date, site, tnetjob;
    std::string string1, string2, string3, string4;
    std::string String5, String6, String7, String8, String9, String10;
    std::int32_t integer1 = 0, integer2 = 0, integer3 = 0, integer4 = 0, integer5 = 0, integer6 = 0;
    bool Boolean1 = false, Boolean2 = false, Boolean3 = false, Boolean4 = false, Boolean5 = false, Boolean6 = false;
    std::int32_t filecount = 0, numfiles = 0;
    std::string serialno, remversion, rembuild, remfolder, installurl;
    std::array<TXMLFileEntry, kMaxResponseFiles> Files;

private:
    std::string token_;
};

} // namespace qx
