// The key schedule against the traces of RFC 8448: the simple 1-RTT handshake (section 3)
// and the resumed one (section 4), from the key exchange to the resumption secrets.
#include "platform/tls/key_schedule.h"

#include <gtest/gtest.h>

#include "platform/tls/crypto.h"

namespace platform::tls {
namespace {

constexpr HashAlg kSha256 = HashAlg::kSha256;

std::string Hex(ByteView b) { return HexEncode(b); }

TEST(KeyScheduleTest, FullHandshakeMatchesTrace) {
  // The X25519 exchange of the trace gives the shared secret the schedule starts from.
  const Bytes server_private = HexDecode("b1580eeadf6dd589b8ef4f2d5652578cc810e9980191ec8d058308cea216a21e");
  const Bytes client_public = HexDecode("99381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae4d5413691e529aaf2c");
  auto shared = X25519(server_private, client_public);
  ASSERT_TRUE(shared.has_value()) << shared.error().Text();
  ASSERT_EQ(Hex(*shared), "8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d");

  KeySchedule keys(kSha256);
  // ClientHello..ServerHello.
  keys.DeriveHandshakeSecrets(*shared, HexDecode("860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8"));
  EXPECT_EQ(Hex(keys.client_handshake_traffic()), "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
  EXPECT_EQ(Hex(keys.server_handshake_traffic()), "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");

  // ClientHello..server Finished.
  const Bytes th_server_finished = HexDecode("9608102a0f1ccc6db6250b7b7e417b1a000eaada3daae4777a7686c9ff83df13");
  keys.DeriveApplicationSecrets(th_server_finished);
  EXPECT_EQ(Hex(keys.client_application_traffic()), "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5");
  EXPECT_EQ(Hex(keys.server_application_traffic()), "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643");
  EXPECT_EQ(Hex(keys.ExporterMasterSecret()), "fe22f881176eda18eb8f44529e6792c50c9a3f89452f68d8ae311b4309d3cf50");

  // The client's Finished covers the transcript through the server's.
  EXPECT_EQ(Hex(keys.ClientFinished(th_server_finished)),
            "a8ec436d677634ae525ac1fcebe11a039ec17694fac6e98527b642f2edd5ce61");

  // ClientHello..client Finished; the ticket of the trace has the nonce 0000.
  const Bytes res_master =
      keys.ResumptionMasterSecret(HexDecode("209145a96ee8e2a122ff810047cc952684658d6049e86429426db87c54ad143d"));
  EXPECT_EQ(Hex(res_master), "7df235f2031d2a051287d02b0241b0bfdaf86cc856231f2d5aba46c434ec196c");
  EXPECT_EQ(Hex(KeySchedule::ResumptionPsk(kSha256, res_master, HexDecode("0000"))),
            "4ecd0eb6ec3b4d87f5d6028f922ca4c5851a277fd41311c9e62d2c9492e1c4f3");

  // Once the handshake is over its secrets are gone; the application ones stay.
  keys.DropHandshakeSecrets();
  EXPECT_EQ(keys.client_handshake_traffic(), Bytes(32, 0));
  EXPECT_EQ(keys.server_handshake_traffic(), Bytes(32, 0));
  EXPECT_EQ(Hex(keys.server_application_traffic()), "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643");
}

TEST(KeyScheduleTest, ResumedHandshakeMatchesTrace) {
  const Bytes psk = HexDecode("4ecd0eb6ec3b4d87f5d6028f922ca4c5851a277fd41311c9e62d2c9492e1c4f3");
  KeySchedule keys(kSha256, psk);
  // The binder over the ClientHello up to its binders.
  EXPECT_EQ(Hex(keys.ResumptionBinder(HexDecode("63224b2e4573f2d3454ca84b9d009a04f6be9e05711a8396473aefa01e924a14"))),
            "3add4fb2d8fdf822a0ca3cf7678ef5e88dae990141c5924d57bb6fa31b9e5f9d");
}

}  // namespace
}  // namespace platform::tls
