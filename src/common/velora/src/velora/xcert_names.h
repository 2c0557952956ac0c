// Algorithm name table of XF_GetDescByOID.
#pragma once

struct xcert_oid_name {
  char name[32];
  char oid[32];
};

extern const xcert_oid_name kXcertOidNames[117];
