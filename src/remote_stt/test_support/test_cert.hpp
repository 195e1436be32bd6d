#pragma once
// A throw-away TLS identity made at test start, for loopback wss:// servers.
#include <string>

namespace vellacor::remote_stt::test_support {

struct TlsIdentity {
  std::string cert_pem;  // self-signed, valid for the IP address 127.0.0.1 only
  std::string key_pem;
};

TlsIdentity make_loopback_identity();

}  // namespace vellacor::remote_stt::test_support
