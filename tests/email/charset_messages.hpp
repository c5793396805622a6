// Small messages whose header and body texts are 8-bit as old and regional mailers write them: raw
// Latin-1 bytes inside Q words, a raw Big5 subject and sender in a Big5 message, raw Latin-1 headers,
// a raw Latin-1 file name and an unlabelled HTML part in a message whose text part is Latin-1, and an
// unlabelled GBK body whose last character lost its second byte under a subject word of an unknown
// charset; Japanese mail as Windows and iPhones send it (ISO-2022-JP with the NEC and IBM characters and
// half-width katakana, Shift_JIS-labelled Windows text), Windows punctuation under a Latin-1 label, raw
// UTF-8 file names cut one byte short, Big5-HKSCS and Windows-949 text under the plain labels, and a
// GBK-labelled body holding U+FFFD bytes from an earlier reading.
#pragma once

namespace quillmere::email::charset_messages {

inline constexpr const char* kEightBitWords =
    "From: a@x.test\r\n"
    "To: =?iso-8859-1?Q?J\xFCrgen?= <j@x.test>\r\n"
    "Subject: =?iso-8859-1?Q?Die_Hasen_und_die_Fr\xF6sche?=\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\nbody\r\n";

inline constexpr const char* kBig5Headers =
    "From: \xA4\xFD\xA4\xAD <w@x.test>\r\n"
    "Subject: \xBEi\xBC\xD6\xA6h\xBDu\xA4W\xADq\xC1\xCA\r\n"
    "Content-Type: text/plain; charset=big5\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
    "\xB4\xFA\xB8\xD5\xA4\xBA\xAE" "e\r\n";

inline constexpr const char* kLatin1Headers =
    "From: Fr\xE9" "d\xE9ric <f@x.test>\r\n"
    "Subject: Die Fr\xF6sche\r\n"
    "Content-Type: multipart/mixed; boundary=\"l\"\r\n\r\n"
    "--l\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\nGr\xFC\xDF" "e\r\n"
    "--l\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: 8bit\r\n\r\n<p>Gr\xFC\xDF" "e</p>\r\n"
    "--l\r\nContent-Type: application/pdf; name=\"Fr\xF6sche.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"Fr\xF6sche.pdf\"\r\n\r\n%PDF\r\n--l--\r\n";

inline constexpr const char* kTruncatedGbk =
    "From: a@x.test\r\nSubject: =?NONE?B?VEVTVA=?=\r\n"
    "Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
    "\xCA\xAF\xCA\xD2\xCA\xAB\xCA\xBF\xCA\xA9\xCA\r\n";

inline constexpr const char* kIso2022Jp =
    "From: =?iso-2022-jp?B?GyRCJygnJS1iGyhCNDE=?= <z@x.test>\r\n"
    "Subject: =?iso-2022-jp?B?GyRCJUYlOSVILSEbKEI=?=\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"j\"\r\n\r\n"
    "--j\r\nContent-Type: text/plain; charset=iso-2022-jp\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
    "\x1b$B2q5D$N7o!'-!K\\<R-\";Y<R!\"-j;3ED>&;v!#\x1b(B\r\n"
    "(=\x1b(I_\x1b$B&X\x1b(I_\x1b(B)\x1b(II\x1b(B\r\n"
    "\x1b(I6@6E\x1b$B$N%F%9%H$G$9!#\x1b(B\r\n"
    "\x1b$B|q\x1b(B \x1b$B$\")!$\"\x1b(B\r\n"
    "--j\r\nContent-Type: text/plain; charset=iso-2022-jp\r\n"
    "Content-Disposition: attachment; filename=\"=?iso-2022-jp?B?GyhJNkA2RRskQiROJUYlOSVIGyhCLnR4dA==?=\"\r\n\r\n"
    "\x1b$B-!\x1b(B\r\n--j--\r\n";

inline constexpr const char* kShiftJis =
    "From: =?shift_jis?B?jlKTYw==?= <y@x.test>\r\n"
    "Subject: =?shift_jis?B?h0CJ74tjjrqBQYeKjlKTY4+kjpY=?=\r\n"
    "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=Shift_JIS\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
    "\x87\x40\x89\xEF\x8B\x63\x8E\xBA\x81\x41\x87\x8A\x8E\x52\x93\x63\x8F\xA4\x8E\x96\r\n"
    "\xB6\xC0\xB6\xC5\x82\xCC \xEE\xEF\xFA\x40\r\n\x82\xA0\x85\x40\x82\xA0\r\n";

inline constexpr const char* kWindows1252 =
    "From: a@x.test\r\nSubject: =?iso-8859-1?Q?It=92s_=80_5?=\r\n"
    "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
    "It\x92s \x93quoted\x94 \x96 costs \x80 5.\r\n";

inline constexpr const char* kCutUtf8Names =
    "From: a@x.test\r\nSubject: cut names\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"c\"\r\n\r\n"
    "--c\r\nContent-Type: text/plain\r\n\r\nnames\r\n"
    "--c\r\nContent-Type: application/pdf; name=\"2024\xE5\xB9\xB4\xE5\xBA\xA6\xE9\xA2\x84\xE7\xAE\x97\xE6\x8A\xA5"
    "\xE5\x91\x8A\xE8\xAF\xB4\xE6\x98\"\r\nContent-Disposition: attachment; filename=\"2024\xE5\xB9\xB4\xE5\xBA\xA6"
    "\xE9\xA2\x84\xE7\xAE\x97\xE6\x8A\xA5\xE5\x91\x8A\xE8\xAF\xB4\xE6\x98\"\r\n\r\n%PDF\r\n"
    "--c\r\nContent-Type: application/octet-stream; name=\"\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xBE\xD1\x87\xD0\xBA"
    "\xD0\xB0 \xD0\"\r\n\r\nx\r\n--c--\r\n";

inline constexpr const char* kWideSets =
    "From: a@x.test\r\nSubject: =?big5?B?ldo=?= =?euc-kr?B?jGM=?=\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"w\"\r\n\r\n"
    "--w\r\nContent-Type: text/plain; charset=big5\r\nContent-Transfer-Encoding: 8bit\r\n\r\n\x95\xDA\xBEi\r\n"
    "--w\r\nContent-Type: text/html; charset=euc-kr\r\nContent-Transfer-Encoding: 8bit\r\n\r\n<p>\x8C\x63\xB0\xA1</p>\r\n"
    "--w--\r\n";

inline constexpr const char* kGbkWithMarks =
    "From: a@x.test\r\nSubject: marks\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=gbk\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
    "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xD0\xB4\r\n";

}  // namespace quillmere::email::charset_messages
