/*
** Our stand-in of the FIPS module libcorvcrypt.so: the crypto module's loader
** finds the module's folder through this one symbol.
*/
__attribute__((visibility("default"))) const char Q_FIPS_MODULE_master[] = "corvcrypt stand-in";
