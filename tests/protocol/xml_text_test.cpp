#include "common/text.h"
#include "protocol/xml_text.h"

#include <gtest/gtest.h>

using namespace qx;

TEST(XMLWriters, EncodeAndElements)
{
    EXPECT_EQ(XMLEncode("a&b<c"), "a&amp;b&lt;c");
    EXPECT_EQ(XMLEncode("&lt;"), "&amp;lt;");
    EXPECT_EQ(XMLDecode("&amp;lt;"), "&lt;");
    EXPECT_EQ(XMLEncode("\"'>"), "&quot;&apos;&gt;");
    const std::string all = "<a href=\"x\">&amp; 'q'</a>";
    EXPECT_EQ(XMLDecode(XMLEncode(all)), all);
    EXPECT_EQ(XMLElement("v", "   ", true), "");
    EXPECT_EQ(XMLElement("v", "   ", false), "<v>   </v>\r\n");
    EXPECT_EQ(XMLElement("v", " 5 ", true), "<v> 5 </v>\r\n");
    EXPECT_EQ(XMLElement("v", "\t\r\n", true), "");
    EXPECT_EQ(XMLBooleanElement("encrypted", true), "<encrypted>TRUE</encrypted> \r\n");
    EXPECT_EQ(XMLBooleanElement("encrypted", false), "<encrypted>FALSE</encrypted>\r\n");
    EXPECT_EQ(XMLIntegerElement("filesize", -3), "<filesize>-3</filesize>\r\n");
    EXPECT_EQ(XMLOpenTag("header"), "<header>\r\n");
    EXPECT_EQ(XMLCloseTag("header"), "</header>\r\n");
}

TEST(XMLReaders, ValuesByExactTags)
{
    EXPECT_EQ(XMLTagText("key", "<reportkey>1</reportkey><key>2</key>"), "2");
    EXPECT_EQ(XMLTagText("a", "</a><a>x</a>"), "");
    EXPECT_EQ(XMLTagText("a", "<a >x</a>"), "");
    EXPECT_EQ(XMLTagText("a", "<A>x</A>"), "");
    EXPECT_EQ(XMLTagText("a", "<a></a>"), "");
    EXPECT_EQ(XMLTagText("a", "<a> x </a>"), " x ");
    EXPECT_EQ(XMLReadString("s", "<s>a&amp;b</s>", "d"), "a&b");
    EXPECT_EQ(XMLReadString("s", "<t>x</t>", "d"), "d");
    struct IntCase {
        const char* text;
        int expected;
    } ints[] = {{"<n>42</n>", 42},
                {"<n>-7</n>", -7},
                {"<n>12x</n>", 99},
                {"<n></n>", 99},
                {"<m>1</m>", 99},
                {"<n>99999999999</n>", 99},
                {"<n>+3</n>", 3},
                // The platform's conversion: leading spaces and hexadecimal forms.
                {"<n> 5</n>", 5},
                {"<n>   -5</n>", -5},
                {"<n>5 </n>", 99},
                {"<n>$1F</n>", 31},
                {"<n>0x10</n>", 16},
                {"<n>0X10</n>", 16},
                {"<n>-$10</n>", -16},
                {"<n>$FFFFFFFF</n>", -1},
                {"<n>$100000000</n>", 99},
                {"<n>$</n>", 99},
                {"<n>0x</n>", 99},
                {"<n>$-1</n>", 99},
                {"<n>- 1</n>", 99},
                {"<n>2147483648</n>", 99},
                {"<n>-2147483648</n>", -2147483647 - 1}};
    for (const auto& c : ints)
        EXPECT_EQ(XMLReadInteger("n", c.text, 99), c.expected) << c.text;
    struct BoolCase {
        const char* content;
        bool expected;
    } bools[] = {{"yes", true}, {" Y ", true}, {"True", true}, {"1", false}, {"no", false}, {"T", false}};
    for (const auto& c : bools)
        EXPECT_EQ(XMLReadBoolean("b", std::string("<b>") + c.content + "</b>", !c.expected), c.expected) << c.content;
    EXPECT_TRUE(XMLReadBoolean("b", "<b></b>", true));
    EXPECT_FALSE(XMLReadBoolean("b", "", false));
}

TEST(XMLNextTag, KindsAndPositions)
{
    std::size_t pos = 1, open = 0, close = 0;
    std::string name;
    EXPECT_EQ(XMLNextTag("", pos, open, close, name), xtEmpty);
    pos = 1;
    EXPECT_EQ(XMLNextTag("ab< File >x", pos, open, close, name), xtOpen);
    EXPECT_EQ(name, "FILE");
    EXPECT_EQ(open, 3u);
    EXPECT_EQ(close, 10u);
    EXPECT_EQ(pos, 11u);
    EXPECT_EQ(XMLNextTag("ab< File >x", pos, open, close, name), xtEnd);
    pos = 1;
    EXPECT_EQ(XMLNextTag("</x>", pos, open, close, name), xtClose);
    EXPECT_EQ(name, "X");
    pos = 1;
    EXPECT_EQ(XMLNextTag("<x/>", pos, open, close, name), xtOpen);
    EXPECT_EQ(name, "X/");
}

TEST(XMLReadElement, StatusTable)
{
    struct Case {
        std::string text, name, content, status, rest;
    } cases[] = {
        {"<FILE><a>1</a></FILE><FILE>2</FILE>", "FILE", "<a>1</a>", "OK", "<FILE>2</FILE>"},
        {"  x <file>x</FILE>tail", "FILE", "x", "OK", "tail"},
        {"<a><b></a>", "", "", "Un Matched Tags, Open:B Close:A", ""},
        {"<a>1>2</a>", "", "", "XML Right Before Left Error at 5", ""},
        {"<a><b</a>", "", "", "XML Left Before Right 6", ""},
        {"<a>", "", "", "XML End Of File ", ""},
        {"x>y<a></a>", "", "", "No Opening Tag", ""},
        {"", "", "", "No Opening Tag", ""},
        {"<a><x/></a>", "", "", "Un Matched Tags, Open:X/ Close:A", ""},
        {"<a b=\"1\"></a>", "", "", "Un Matched Tags, Open:A B=\"1\" Close:A", ""},
        {"<" + std::string(256, 'n') + "></" + std::string(255, 'n') + ">", std::string(255, 'N'), "", "OK", ""},
        {"<a><" + std::string(257, 'n') + ">", "", "", "XML Name To Long 263", ""},
    };
    for (const auto& c : cases) {
        std::string name = "stale", content = "stale", status, rest = "stale";
        XMLReadElement(c.text, name, content, status, rest);
        EXPECT_EQ(status, c.status) << c.text.substr(0, 30);
        EXPECT_EQ(name, c.name) << c.text.substr(0, 30);
        EXPECT_EQ(content, c.content) << c.text.substr(0, 30);
        EXPECT_EQ(rest, c.rest) << c.text.substr(0, 30);
    }
}

TEST(XMLReadElement, BoundedOnHostileInput)
{
    std::string name, content, status, rest;
    // More than 100 elements open at once: refused with its own status, no overrun.
    std::string deep;
    for (int i = 0; i < 150; ++i)
        deep += "<e>";
    XMLReadElement(deep, name, content, status, rest);
    EXPECT_EQ(status, "XML Too Many Open Elements (limit 100) at 301");
    // A long run of balanced children stops after 50000 tag reads.
    std::string wide = "<r>";
    for (int i = 0; i < 30000; ++i)
        wide += "<c></c>";
    wide += "</r>";
    XMLReadElement(wide, name, content, status, rest);
    EXPECT_EQ(status, "Infinite Loop:50000");
    EXPECT_EQ(name, "");
}

TEST(XMLReadElement, PositionsAndLimitsCountCharacters)
{
    std::string name, content, status, rest;
    // "\xC3\xA9" is one character: the stray ">" is character 5 (byte 6).
    XMLReadElement("<a>\xC3\xA9>2</a>", name, content, status, rest);
    EXPECT_EQ(status, "XML Right Before Left Error at 5");
    XMLReadElement("<\xC3\xA9><b</a>", name, content, status, rest);
    EXPECT_EQ(status, "XML Left Before Right 6");
    // 256 two-byte characters between the brackets are allowed, the name is cut to 255 of them.
    std::string e256;
    for (int i = 0; i < 256; ++i)
        e256 += "\xC3\xA9";
    std::size_t pos = 1, open = 0, close = 0;
    std::string tag;
    EXPECT_EQ(XMLNextTag("<" + e256 + ">", pos, open, close, tag), xtOpen);
    EXPECT_EQ(tag, UpperText(e256.substr(0, 510)));
    pos = 1;
    EXPECT_EQ(XMLNextTag("<" + e256 + "x>", pos, open, close, tag), xtNameTooLong);
}
