// Device discovery: names, pairing, the root-CA filter for Microsoft providers, and the device,
// application and container lookups built from the scan.
#include "skf_fixture.h"
#include "skf_internal.h"

using namespace skf;
using namespace skf_test;

namespace {

// Uses the two-call size protocol: the first call, with no buffer, only reports the size, and the
// second fills the string. The string is pre-filled with 0x7f, so any byte the call fails to write
// stands out in a comparison. Resizing to the reported size keeps every trailing NUL of the list.
// Any failure returns "<error>", so the caller's EXPECT_EQ fails with a readable value instead of
// crashing.
std::string list_of(ULONG (*fn)(HANDLE, LPSTR, ULONG*), HANDLE h) {
  ULONG size = 0;
  if (fn(h, nullptr, &size) != SAR_OK) return "<error>";
  std::string out(size, '\x7f');
  if (fn(h, &out[0], &size) != SAR_OK) return "<error>";
  out.resize(size);
  return out;
}

// Uses the same two-call pattern for certificates. The sign flag is passed through untouched, so
// callers can probe values other than TRUE and FALSE.
std::string exported(HCONTAINER c, BOOL sign) {
  ULONG n = 0;
  if (SKF_ExportCertificate(c, sign, nullptr, &n) != SAR_OK) return "<error>";
  std::string out(n, '\0');
  if (SKF_ExportCertificate(c, sign, reinterpret_cast<BYTE*>(&out[0]), &n) != SAR_OK) return "<error>";
  out.resize(n);
  return out;
}

// Adds nothing to SkfTest. Each test gets the fixture's store, config and log setup.
class Discovery : public SkfTest {};

}  // namespace

TEST(SkfNames, CrcDigitsAndKeyAlgorithmNames) {
  // 0xCBF43926 is the published CRC-32 check value for "123456789". The digits for this provider
  // prefix and CN reappear below as "ABA97966" in the device, application and serial names.
  EXPECT_EQ(0xCBF43926u, crc32("123456789", 9));
  EXPECT_EQ("ABA97966", name_digits("NetCA", "Test User"));
  struct Case {
    const char* oid;
    const char* name;
  } cases[] = {
      {"1.2.840.113549.1.1.1", "RSA_RSA"}, {"1.2.840.10040.4.1", "X957_DSA"},
      {"1.2.840.10046.2.1", "ANSI_x942_DH"}, {"1.2.840.10045.2.1", "ECC"},
      {"1.2.840.113549.1.7.5", "RSA_digestedData"}, {"1.3.6.1.5.5.7.6.2", "PKIX_NO_SIGNATURE"},
      {"1.2.156.10197.1.301", ""},
  };
  for (const auto& k : cases) {
    // The name is preset to "stale" to prove XF_GetDescByOID always overwrites it. For the last
    // OID it overwrites it with the empty string.
    std::string name = "stale";
    XF_GetDescByOID(name, k.oid);
    EXPECT_EQ(k.name, name) << k.oid;
  }
}

// The cases cover both separators, ';' and ','. They also show that spaces after '=' are trimmed,
// that "OU=CN" is not taken for the CN key, and that a subject without CN returns -12.
TEST(SkfNames, CnIsTheFirstPieceWithCnAndAnEqualsSign) {
  struct Case {
    const char* subject;
    int rv;
    const char* cn;
  } cases[] = {
      {"C=CN; O=TAVI; CN=Test User", 0, "Test User"},
      {"C=CN, O=CNPC, CN=   spaced", 0, "spaced"},
      {"OU=CN; CN=x", 0, "x"},
      {"C=CN; O=TAVI", -12, ""},
  };
  for (const auto& k : cases) {
    // The buffer is compared only when the call succeeds, because on -12 its contents are not part
    // of the contract checked here.
    char cn[64] = "unchanged";
    EXPECT_EQ(k.rv, XF_GetKeyValue(k.subject, "CN", cn, sizeof cn, ";,")) << k.subject;
    if (k.rv == 0) {
      EXPECT_STREQ(k.cn, cn) << k.subject;
    }
  }
  char cn[64];
  // A 100-character CN into a 64-byte buffer still returns 0. The value is cut to 63 characters
  // plus the terminator, so truncation is not an error.
  std::string subject = "CN=" + std::string(100, 'y');
  ASSERT_EQ(0, XF_GetKeyValue(subject.c_str(), "CN", cn, sizeof cn, ";,"));
  EXPECT_EQ(std::string(63, 'y'), cn);
}

TEST_F(Discovery, TwoAuthoritiesAndAListedMicrosoftKeyBecomeDevices) {
  test_ca::authority listed("Listed Root"), unlisted("Unlisted Root");
  // Only the listed root is configured. Below, Microsoft containers chaining to it become devices,
  // while the kBjca device from the unlisted root is still found: the root filter applies to
  // Microsoft providers only.
  write_config({listed.der()});
  device_keys netca, bjca;
  make_device(netca, listed, kNetca, "Test User", "netca-1", 2048);
  make_device(bjca, unlisted, kBjca, "Zhang San", "bjca-1");
  // Microsoft keys: one container whose certificate chains to the listed root, one to another.
  EVP_PKEY* ms1 = make_key(kMsBase, "ms-listed", AT_KEYEXCHANGE);
  EVP_PKEY* ms2 = make_key(kMsBase, "ms-unlisted", AT_KEYEXCHANGE);
  test_ca::authority::leaf l;
  l.cn = "Li Si";
  l.pub = ms1;
  l.key_usage = "keyEncipherment";
  // add_to_my puts the certificate in the MY store, bound to the given provider, container and key
  // spec. The scan reads that binding to group certificates into devices.
  ASSERT_TRUE(add_to_my(listed.issue(l), kMsBase, "ms-listed", AT_KEYEXCHANGE));
  l.cn = "Wang Wu";
  l.pub = ms2;
  ASSERT_TRUE(add_to_my(unlisted.issue(l), kMsBase, "ms-unlisted", AT_KEYEXCHANGE));
  EVP_PKEY_free(ms1);
  EVP_PKEY_free(ms2);

  ULONG size = 0;
  ASSERT_EQ(SAR_OK, SKF_EnumDev(TRUE, nullptr, &size));
  // Each name is counted with its terminator, and the list ends with two more NULs. "MCSPDev"+8
  // digits+1 = 16, "NetCADev"+8+1 = 17, "BJCADev"+8+1 = 16, so the total is 16+17+16+2 = 51.
  EXPECT_EQ((4u + 12) + (5u + 12) + (4u + 12) + 2, size);
  std::vector<std::string> devices = enum_devices();
  // Groups in the order of the provider names: Microsoft, NETCA, REVENUE.
  EXPECT_EQ((std::vector<std::string>{"MCSPDev" + name_digits("MCSP", "Li Si"), "NetCADevABA97966",
                                      "BJCADev" + name_digits("BJCA", "Zhang San")}),
            devices);

  DEVHANDLE dev = nullptr;
  ASSERT_EQ(SAR_OK, SKF_ConnectDev("NetCADevABA97966", &dev));
  // The application name reuses the device's digits. The list is padded to 21 bytes: 16 characters
  // and five NULs.
  EXPECT_EQ(std::string("NetCAAppABA97966\0\0\0\0\0", 21), list_of(SKF_EnumApplication, dev));
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev, "NetCAAppABA97966", &app));
  // The container name is built from the key algorithm name and key size, here RSA_RSA and 2048,
  // between "OCA_" and "_CONTAINER". It takes five NULs of padding, for 31 bytes.
  EXPECT_EQ(std::string("OCA_RSA_RSA_2048_CONTAINER\0\0\0\0\0", 31), list_of(SKF_EnumContainer, app));
  HCONTAINER c = nullptr;
  ASSERT_EQ(SAR_OK, SKF_OpenContainer(app, "OCA_RSA_RSA_2048_CONTAINER", &c));
  ULONG type = 0;
  ASSERT_EQ(SAR_OK, SKF_GetContainerType(c, &type));
  EXPECT_EQ(1u, type);
  EXPECT_EQ(netca.sign_der, exported(c, TRUE));
  EXPECT_EQ(netca.enc_der, exported(c, FALSE));
  // Any flag other than 1 selects the encryption certificate. 2 is passed to pin that down.
  EXPECT_EQ(netca.enc_der, exported(c, 2));  // any flag but 1 is the encryption certificate

  DEVINFO info;
  // Filling with 0x55 shows which fields SKF_GetDevInfo leaves alone. MaxBufferSize stays
  // 0x55555555, and the serial is copied as 8 digits plus NUL, so byte 9 keeps the filler.
  std::memset(&info, 0x55, sizeof info);
  ASSERT_EQ(SAR_OK, SKF_GetDevInfo(dev, &info));
  EXPECT_EQ(1, info.Version.major);
  EXPECT_STREQ("Windows CSP", info.Manufacturer);
  EXPECT_STREQ("NetCA", info.Issuer);
  EXPECT_STREQ("USB Key", info.Label);
  EXPECT_STREQ("ABA97966", info.SerialNumber);
  EXPECT_EQ(0x55, static_cast<unsigned char>(info.SerialNumber[9]));  // left as the caller had it
  EXPECT_EQ(0x101u, info.AlgSymCap);
  EXPECT_EQ(0x30700u, info.AlgAsymCap);
  EXPECT_EQ(3u, info.AlgHashCap);
  EXPECT_EQ(64000u, info.TotalSpace);
  EXPECT_EQ(60000u, info.FreeSpace);
  EXPECT_EQ(0x55555555u, info.MaxBufferSize);
  // This pins DEVINFO's layout. A change in the size of any field before AlgSymCap moves this
  // offset and fails here.
  EXPECT_EQ(200u, offsetof(DEVINFO, AlgSymCap));

  // Presetting 9 proves the call writes the state. An unknown name still returns SAR_OK, reporting
  // 0 instead of an error.
  ULONG state = 9;
  ASSERT_EQ(SAR_OK, SKF_GetDevState("NetCADevABA97966", &state));
  EXPECT_EQ(1u, state);
  // The Microsoft device holds one certificate twice: it reports absent.
  ASSERT_EQ(SAR_OK, SKF_GetDevState(devices[0].c_str(), &state));
  EXPECT_EQ(0u, state);
  ASSERT_EQ(SAR_OK, SKF_GetDevState("NoSuchDev", &state));
  EXPECT_EQ(0u, state);
  EXPECT_EQ(SAR_OK, SKF_CloseApplication(app));
  EXPECT_EQ(SAR_OK, SKF_DisConnectDev(dev));

  // Taking the signing certificate out of the store makes the NETCA device absent.
  HCERTSTORE s = CertOpenSystemStoreA(0, "MY");
  PCCERT_CONTEXT sc = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(netca.sign_der.data()),
                                                   static_cast<DWORD>(netca.sign_der.size()));
  // CERT_FIND_EXISTING matches the store's copy of the same encoded certificate. Deleting that
  // copy, not sc, is what changes the store, and the CryptoAPI delete call also releases found.
  PCCERT_CONTEXT found = CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, sc, nullptr);
  ASSERT_TRUE(found);
  CertDeleteCertificateFromStore(found);
  CertFreeCertificateContext(sc);
  CertCloseStore(s, 0);
  // The state is asked again after the store changed. The answer follows the current store
  // contents, not the earlier scan.
  ASSERT_EQ(SAR_OK, SKF_GetDevState("NetCADevABA97966", &state));
  EXPECT_EQ(0u, state);
}

// One AT_SIGNATURE certificate in a kMsEnhanced container is exported for both flag values. The
// container is named with "PFX_" and the 1024-bit size.
TEST_F(Discovery, MicrosoftContainerWithOneCertificateServesBothUsages) {
  test_ca::authority root("Listed Root");
  EVP_PKEY* k = make_key(kMsEnhanced, "ms-one", AT_SIGNATURE);
  test_ca::authority::leaf l;
  l.cn = "Solo";
  l.pub = k;
  l.key_usage = "digitalSignature";
  std::string der = root.issue(l);
  EVP_PKEY_free(k);
  ASSERT_TRUE(add_to_my(der, kMsEnhanced, "ms-one", AT_SIGNATURE));
  EXPECT_TRUE(enum_devices().empty());  // no configured root: nothing
  write_config({root.der()});
  // This provider's names carry no prefix, so the device is "Dev"+digits and the application is
  // "App"+digits.
  std::string digits = name_digits("", "Solo");
  ASSERT_EQ(std::vector<std::string>{"Dev" + digits}, enum_devices());
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER c = nullptr;
  ASSERT_EQ(SAR_OK, SKF_ConnectDev(("Dev" + digits).c_str(), &dev));
  ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev, ("App" + digits).c_str(), &app));
  ASSERT_EQ(SAR_OK, SKF_OpenContainer(app, "PFX_RSA_RSA_1024_CONTAINER", &c));
  EXPECT_EQ(der, exported(c, TRUE));
  EXPECT_EQ(der, exported(c, FALSE));
  SKF_DisConnectDev(dev);
}

// Each case starts from an empty MY store, fills one container, then counts the devices. Where a
// log text is given, the scan must have logged it. Only a matching pair, one signing and one
// encryption certificate with the same CN from a known provider, makes a device.
TEST_F(Discovery, PairingKeepsOnlyWholePairs) {
  test_ca::authority ca("Some Root");
  struct Case {
    const char* name;
    std::function<void(Discovery&)> fill;
    size_t devices;
    const char* log;
  };
  // Every certificate shares one key. The distinct serials make each certificate a separate store
  // entry, so "three of a kind" really holds three.
  auto issue = [&](const std::string& cn, EVP_PKEY* pub, const char* usage, long days, long serial) {
    test_ca::authority::leaf l;
    l.cn = cn;
    l.pub = pub;
    l.key_usage = usage;
    l.not_after_days = days;
    l.serial = serial;
    return ca.issue(l);
  };
  EVP_PKEY* key = test_ca::rsa_key(1024);
  // The key must outlive the loop, because each case's lambda captures it by reference and runs
  // later.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> hold(key, EVP_PKEY_free);
  Case cases[] = {
      {"another provider", [&](Discovery&) {
         ASSERT_TRUE(add_to_my(issue("A", key, "digitalSignature", 365, 1), "Other Vendor CSP", "c1", AT_SIGNATURE));
         ASSERT_TRUE(add_to_my(issue("A", key, "keyEncipherment", 365, 2), "Other Vendor CSP", "c1", AT_KEYEXCHANGE));
       }, 0, nullptr},
      {"single certificate", [&](Discovery&) {
         ASSERT_TRUE(add_to_my(issue("B", key, "digitalSignature", 365, 3), kNetca, "c2", AT_SIGNATURE));
         ASSERT_TRUE(add_to_my(issue("C", key, "keyEncipherment", 365, 4), kNetca, "c2", AT_KEYEXCHANGE));
       }, 0, "GetDeviceList->A CN-Name [B] have only one cert!"},
      {"three of a kind", [&](Discovery&) {
         ASSERT_TRUE(add_to_my(issue("D", key, "digitalSignature", 365, 5), kNetca, "c3", AT_SIGNATURE));
         ASSERT_TRUE(add_to_my(issue("D", key, "keyEncipherment", 365, 6), kNetca, "c3", AT_KEYEXCHANGE));
         ASSERT_TRUE(add_to_my(issue("D", key, "keyEncipherment", 365, 7), kNetca, "c3", AT_KEYEXCHANGE));
       }, 0, "Wrong cert number [D_RSA_RSA_1024_"},
      {"no key usage", [&](Discovery&) {
         ASSERT_TRUE(add_to_my(issue("E", key, "digitalSignature", 365, 8), kNetca, "c4", AT_SIGNATURE));
         ASSERT_TRUE(add_to_my(issue("E", key, "", 365, 9), kNetca, "c4", AT_KEYEXCHANGE));
       }, 0, "HandleCertCtxVec->CertGetIntendedKeyUsage[00000000]"},
      {"two signing certificates", [&](Discovery&) {
         ASSERT_TRUE(add_to_my(issue("F", key, "digitalSignature", 365, 10), kNetca, "c5", AT_SIGNATURE));
         ASSERT_TRUE(add_to_my(issue("F", key, "digitalSignature", 365, 11), kNetca, "c5", AT_SIGNATURE));
       }, 0, nullptr},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The MY store is emptied so that one case's certificates cannot pair with another's.
    empty_my();
    k.fill(*this);
    EXPECT_EQ(k.devices, enum_devices().size());
    if (k.log) {
      EXPECT_NE(std::string::npos, log_text().find(k.log)) << log_text();
    }
  }
}

// Two complete pairs share one CN. The container serves the pair made with 400, not the one made
// with 100, so a second pair replaces the first rather than failing the device.
TEST_F(Discovery, LaterPairWinsAndOddCertificatesAreSkipped) {
  test_ca::authority ca("Some Root");
  device_keys older, newer;
  make_device(older, ca, kNetca, "Same Person", "pair-old", 1024, 100);
  make_device(newer, ca, kNetca, "Same Person", "pair-new", 1024, 400);
  // An elliptic-curve certificate and one without a CN are skipped; the scan goes on.
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  test_ca::authority::leaf l;
  l.cn = "Same Person";
  l.pub = ec;
  l.key_usage = "digitalSignature";
  ASSERT_TRUE(add_to_my(ca.issue(l), kNetca, "ec", AT_SIGNATURE));
  EVP_PKEY_free(ec);
  {
    // This builds a self-signed certificate whose subject has only O, so XF_GetKeyValue finds no
    // CN and returns -12. Version value 2 is X.509 v3, and the validity is one day (86400 s).
    EVP_PKEY* k = test_ca::rsa_key(1024);
    X509* x = X509_new();
    X509_set_version(x, 2);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("No Name"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L);
    X509_set_pubkey(x, k);
    X509_sign(x, k, EVP_sha256());
    ASSERT_TRUE(add_to_my(test_ca::der_of(x), kNetca, "nocn", AT_SIGNATURE));
    X509_free(x);
    EVP_PKEY_free(k);
  }
  std::string digits = name_digits("NetCA", "Same Person");
  // Four MY entries give one device: the EC certificate and the CN-less certificate are logged and
  // skipped.
  ASSERT_EQ(std::vector<std::string>{"NetCADev" + digits}, enum_devices());
  EXPECT_NE(std::string::npos, log_text().find("GetDeviceList->XF_GetKeyValue[-12]"));
  EXPECT_NE(std::string::npos, log_text().find("HandleCertCtxVec->XF_GetDescByOID:OID not support[Same Person]"));
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER c = nullptr;
  ASSERT_EQ(SAR_OK, SKF_ConnectDev(("NetCADev" + digits).c_str(), &dev));
  ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev, ("NetCAApp" + digits).c_str(), &app));
  ASSERT_EQ(SAR_OK, SKF_OpenContainer(app, "OCA_RSA_RSA_1024_CONTAINER", &c));
  EXPECT_EQ(newer.enc_der, exported(c, FALSE));
  EXPECT_EQ(newer.sign_der, exported(c, TRUE));
  SKF_DisConnectDev(dev);
}

// Each short buffer call returns SAR_BUFFER_TOO_SMALL and writes back the full size. For one
// device that is 16+1+2 = 19. The application list needs 21 bytes and the container list 31, as in
// the earlier test. The certificate needs its DER length.
TEST_F(Discovery, ShortBuffersGetTheSizeNeeded) {
  test_ca::authority ca("Some Root");
  device_keys d;
  make_device(d, ca, kNetca, "Test User", "short");
  ULONG size = 5;
  char small[5];
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_EnumDev(TRUE, small, &size));
  EXPECT_EQ(5u + 12 + 2, size);
  ASSERT_EQ(1u, enum_devices().size());
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER c = nullptr;
  ASSERT_EQ(SAR_OK, SKF_ConnectDev("NetCADevABA97966", &dev));
  size = 3;
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_EnumApplication(dev, small, &size));
  EXPECT_EQ(21u, size);
  ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev, "NetCAAppABA97966", &app));
  size = 3;
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_EnumContainer(app, small, &size));
  EXPECT_EQ(31u, size);
  ASSERT_EQ(SAR_OK, SKF_OpenContainer(app, "OCA_RSA_RSA_1024_CONTAINER", &c));
  BYTE cert[16];
  size = sizeof cert;
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_ExportCertificate(c, TRUE, cert, &size));
  EXPECT_EQ(d.sign_der.size(), size);
  // A container the enumeration did not give has no certificates.
  EXPECT_EQ(SAR_FAIL, SKF_OpenContainer(app, "OCA_RSA_RSA_2048_CONTAINER", &c));
  EXPECT_NE(std::string::npos, log_text().find("GetCertCtxByApp[CERT_TYPE_ENCRYPT] pCertCtx == NULL"));
  SKF_DisConnectDev(dev);
}
