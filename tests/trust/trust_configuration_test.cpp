// What this build trusts and where it connects, by deployment profile. The demo profile trusts the
// generated test CA and maps the server hosts to the loopback simulators; the production profile
// has neither, so its transport verifies every server against the system CA store. A production
// build that kept either would accept the simulators' certificates or send a participant's data to
// whatever listens on loopback.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/Deployment.h"
#include "net/HttpTransport.h"

namespace dodar {
namespace {

const bool kDemoBuild = std::string(DODAR_EXPECTED_PROFILE) == "demo";

std::string testCaPem() {
  std::ifstream in(std::string(DODAR_TESTPKI_DIR) + "/ca.pem");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The loopback entries the demo profile needs: every server host on its HTTPS port.
std::vector<std::string> serverHosts() {
  return {deployment::kVemraHost, deployment::kNorlHost, deployment::kNorlDevHost, deployment::kBoshiHost};
}

bool mapsToLoopback(const std::vector<std::string>& entries, const std::string& host) {
  for (const auto& entry : entries)
    if (entry.starts_with(host + ":443:127.0.0.1:")) return true;
  return false;
}

std::string libcurlDefault(CURLINFO which) {
  CURL* easy = curl_easy_init();
  char* path = nullptr;
  std::string result;
  if (easy && curl_easy_getinfo(easy, which, &path) == CURLE_OK && path) result = path;
  curl_easy_cleanup(easy);
  return result;
}

TEST(TrustConfiguration, ProfileIsTheOneThisBuildWasConfiguredWith) {
  EXPECT_EQ(deployment::kDemoProfile, kDemoBuild) << "configured profile: " << DODAR_EXPECTED_PROFILE;
}

TEST(TrustConfiguration, CompiledInCaAndLoopbackMappingBelongToTheDemoProfileOnly) {
  const std::string compiledCa = deployment::kTrustedCaPem;
  const auto& connectTo = deployment::connectTo();
  if (kDemoBuild) {
    const std::string ca = testCaPem();
    ASSERT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos) << DODAR_TESTPKI_DIR "/ca.pem";
    EXPECT_EQ(compiledCa, ca);
    for (const auto& host : serverHosts()) EXPECT_TRUE(mapsToLoopback(connectTo, host)) << host;
  } else {
    EXPECT_EQ(compiledCa, "");
    EXPECT_TRUE(connectTo.empty()) << connectTo.front();
  }
}

TEST(TrustConfiguration, TransportVerifiesAgainstTheProfilesStore) {
  const auto options = CurlTransportOptions::fromDeployment();
  EXPECT_EQ(options.trustedCaPem, deployment::kTrustedCaPem);
  EXPECT_EQ(options.connectTo, deployment::connectTo());
  if (kDemoBuild) {
    EXPECT_FALSE(options.trustedCaPem.empty());
    return;
  }
  EXPECT_EQ(options.trustedCaPem, "");
  EXPECT_TRUE(options.connectTo.empty());
  // Unset means libcurl's own locations of the system store; an empty value would mean none.
  EXPECT_FALSE(options.caDirectory.has_value());
  EXPECT_FALSE(options.caBundle.has_value());
  const std::string folder = libcurlDefault(CURLINFO_CAPATH);
  const std::string bundle = libcurlDefault(CURLINFO_CAINFO);
  EXPECT_TRUE((!folder.empty() && std::filesystem::is_directory(folder)) ||
              (!bundle.empty() && std::filesystem::is_regular_file(bundle)))
      << "libcurl names no system CA store here: folder '" << folder << "', bundle '" << bundle << "'";
}

}  // namespace
}  // namespace dodar
