// The build settings (README, "Build settings"), declared. Their values are in the build folder's
// generated/zeva_build_settings.cpp (from cmake/zeva_build_settings.cpp.in), the one file that a
// changed setting compiles again; this header is the same whatever the values, so that nothing that
// reads a setting is rebuilt for it. The version and the architecture are in zeva_version.hpp.
#pragma once

#include <span>
#include <string_view>

namespace zeva::build {

extern const std::string_view kProductionOrigin;  // the CRM's origin, http(s)://host[:port]
extern const std::string_view kDevUrl;            // the development server's address
extern const std::string_view kUpdaterPubkey;     // base64 of the update signer's minisign public key file
// The job-board hosts: five boards, whose order the scraper windows' URL patterns follow, then a
// directory of professionals.
extern const std::span<const std::string_view> kScraperHosts;
extern const std::string_view kFfmpegUrl;     // the ffmpeg package to download; empty: the system's ffmpeg
extern const std::string_view kFfmpegSha256;  // lower-case hex SHA-256 of the executable in the package
extern const std::string_view kFfmpegFile;    // the executable's file name
extern const std::string_view kFfmpegVersion;  // names the package's folder
// The object storage's domain suffix: 25 characters, a leading dot.
extern const std::string_view kUploadStorageSuffix;

}  // namespace zeva::build
