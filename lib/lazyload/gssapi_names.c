/* The one data symbol libgit2 takes from the GSSAPI library: the name type
   of a host-based service (RFC 2743 section 4.1, OID 1.2.840.113554.1.2.1.4).
   With the library loaded on first call it cannot come from there; the
   library compares name types by value, so an equal OID of our own serves.
   The layout is gss_OID_desc's (RFC 2744: an OM_uint32 length, then a
   pointer to the bytes). */
#include <stdint.h>

struct qb_gss_oid_desc {
  uint32_t length;
  void* elements;
};

static struct qb_gss_oid_desc host_based_service = {
    10, (void*)"\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04"};

struct qb_gss_oid_desc* GSS_C_NT_HOSTBASED_SERVICE = &host_based_service;
