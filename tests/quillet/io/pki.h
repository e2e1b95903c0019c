// Certificates and keys for the TLS tests, made with the openssl command in a
// test's folder: a CA, and leaves signed by it with a chosen CN, subject
// alternative names and validity.
#pragma once

#include "tests/quillet/io/shell.h"

#include <string>

namespace kptest
{

// Makes <dir>/<name>.crt and <dir>/<name>.key, a self-signed CA (EC P-256).
inline bool makeca(const std::string &dir, const std::string &name)
{
    int rc = 0;
    shell("cd '" + dir +
              "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
              name + ".key -out " + name + ".crt -subj '/CN=" + name +
              " test CA' -days 2 -addext basicConstraints=critical,CA:TRUE -addext "
              "keyUsage=keyCertSign,cRLSign",
          &rc);
    return rc == 0;
}

// Makes <dir>/<name>.crt and <dir>/<name>.key signed by the CA <ca>; san is an
// extension value ("IP:127.0.0.1") or empty; days -1 makes an expired one.
inline bool makeleaf(const std::string &dir, const std::string &name, const std::string &cn,
                     const std::string &san, const std::string &ca, int days = 2)
{
    int rc = 0;
    std::string ext = "basicConstraints=CA:FALSE\n";
    if (!san.empty()) ext += "subjectAltName=" + san + "\n";
    shell("cd '" + dir + "' && printf '" + ext + "' > " + name + ".ext && openssl req -newkey ec -pkeyopt " +
              "ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " + name +
              ".csr -subj '/CN=" + cn + "' && openssl x509 -req -in " + name + ".csr -CA " + ca +
              ".crt -CAkey " + ca + ".key -set_serial " + std::to_string(1000 + (int)name.size()) + " -out " +
              name + ".crt -days " + std::to_string(days) + " -extfile " + name + ".ext",
          &rc);
    return rc == 0;
}

// Copies a leaf and its CA into a pem directory as cert.pem, key.pem, chain.pem.
inline bool makepemdir(const std::string &src, const std::string &leaf, const std::string &ca,
                       const std::string &pemdir)
{
    int rc = 0;
    shell("mkdir -p '" + pemdir + "' && cp '" + src + "/" + leaf + ".crt' '" + pemdir + "/cert.pem' && cp '" +
              src + "/" + leaf + ".key' '" + pemdir + "/key.pem' && cp '" + src + "/" + ca + ".crt' '" +
              pemdir + "/chain.pem'",
          &rc);
    return rc == 0;
}

} // namespace kptest
