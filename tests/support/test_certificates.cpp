#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/http_server.hpp"

namespace quelt::test {

TestCertificates make_test_certificates() {
  char pattern[] = "/tmp/quelt-tls-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("test certificates: no temporary folder");
  TestCertificates files;
  files.folder = pattern;
  files.ca_file = files.folder + "/ca.pem";
  files.cert_file = files.folder + "/server.pem";
  files.key_file = files.folder + "/server.key";
  {
    // The stream closes at the end of this scope, so the file is complete before openssl reads it.
    std::ofstream ext(files.folder + "/server.ext");
    ext << "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n";
  }
  const std::string dir = files.folder;
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  const std::string script =
      "cd '" + dir + "' && openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Quelt Test CA'" +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" +
      " && openssl req" + ec + "-keyout server.key -out server.csr -subj '/CN=127.0.0.1'" +
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2" +
      " -extfile server.ext";
  // The && chain stops at the first failing step; a nonzero status throws.
  if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("test certificates: the openssl command failed");
  }
  // The authority's certificate is also returned as text, for callers that trust it by content.
  std::ifstream ca(files.ca_file);
  std::stringstream text;
  text << ca.rdbuf();
  files.ca_pem = text.str();
  return files;
}

}  // namespace quelt::test
