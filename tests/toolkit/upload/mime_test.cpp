// The sniffer over the zero-filled 512-byte buffer uploads hand it, and over
// plain data.
#include <gtest/gtest.h>

#include <string>

#include "toolkit/mime/sniff.hpp"

namespace tavri::toolkit::mime {
namespace {

// The first bytes of `data` in a zero-filled 512-byte buffer.
std::string padded(std::string data) {
  data.resize(kSniffLen, '\0');
  return data;
}

TEST(Sniff, Table) {
  const std::string json300 =
      "{\"Version\":1,\"Records\":{\"x\":\"" + std::string(268, 'a') + "\"}}";
  ASSERT_EQ(json300.size(), 300u);
  const std::string json600 =
      "{\"Version\":1,\"Records\":{\"x\":\"" + std::string(568, 'a') + "\"}}";
  const std::string mp4 = std::string(
      "\x00\x00\x00\x18"
      "ftypisom"
      "\x00\x00\x02\x00"
      "isommp41",
      24);
  const struct {
    std::string data;
    std::string want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {padded(""), "application/octet-stream"},
      // Zero bytes are binary: a short text in the buffer is not text.
      {padded(json300), "application/octet-stream"},
      {json300, "text/plain; charset=utf-8"},
      {padded(json600), "text/plain; charset=utf-8"},
      {"line\r\n\ttabbed\x0c\x1b[0m", "text/plain; charset=utf-8"},
      {"a\x01", "application/octet-stream"},
      {"a\x0b", "application/octet-stream"},
      {padded("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"), "image/png"},
      {padded("\xff\xd8\xff\xe0"), "image/jpeg"},
      {padded("GIF89a"), "image/gif"},
      {padded("BM"), "image/bmp"},
      {padded(std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16)), "image/webp"},
      {padded(std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16)), "audio/wave"},
      {padded(std::string("RIFF\x10\x00\x00\x00"
                          "AVI LIST",
                          16)),
       "video/avi"},
      {padded("ID3\x04"), "audio/mpeg"},
      {padded(std::string("OggS\x00", 5)), "application/ogg"},
      {padded(mp4), "video/mp4"},
      {padded("\x1a\x45\xdf\xa3"), "video/webm"},
      {padded("%PDF-1.7"), "application/pdf"},
      {padded("%!PS-Adobe-3.0"), "application/postscript"},
      {padded("\x1f\x8b\x08\x00"), "application/x-gzip"},
      {padded("PK\x03\x04"), "application/zip"},
      {padded("wOFF"), "font/woff"},
      {padded(std::string(34, '\0') + "LP"), "application/vnd.ms-fontobject"},
      {"\xef\xbb\xbf{}", "text/plain; charset=utf-8"},
      {"\xfe\xff\x00{", "text/plain; charset=utf-16be"},
      {"\xff\xfe{\x00", "text/plain; charset=utf-16le"},
      // HTML needs a known tag closed by a blank or ">", letters in any case.
      {" \n\t<html><body>", "text/html; charset=utf-8"},
      {"<!doctype html>", "text/html; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<a href=x>", "text/html; charset=utf-8"},
      {"<ab>", "text/plain; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},
      {"\r\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      // Only the first 512 bytes count.
      {std::string(600, 'a') + '\0', "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.data.substr(0, 24)));
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
}

}  // namespace
}  // namespace tavri::toolkit::mime
