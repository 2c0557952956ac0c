// tavi_us_client, stand-in for the maker's update-service client. One connection per process to
// the "CertoraUpdate" service (a local socket in the service's folder, named by HKLM
// SOFTWARE\CertoraUpdateService InstallDir); requests and replies are JSON texts, each one frame of
// a 32-bit little-endian length and the text.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Codes besides 0 and the service's own answer to the opening.
#define US_ERR_NOT_OPEN -1      // no connection, or a bad argument
#define US_ERR_CONNECT -2       // the service cannot be reached
#define US_ERR_LOST -6          // the connection ended
#define US_ERR_TIMEOUT -7       // nothing arrived in time
#define US_ERR_TOO_LONG -9      // the message does not fit the buffer (it is dropped)

// Opens the connection with the opening text; 0, the service's non-zero answer, or a code above.
// While the service's socket is not there yet it tries again for up to 3 s.
__attribute__((visibility("default"))) int us_init(const char* json);
// Sends a request of `length` bytes and reads the service's reply into `reply` (capacity in
// `*reply_length`, which becomes the reply's length); 0 or a code above.
__attribute__((visibility("default"))) int us_request(const char* json, int length, char* reply, int* reply_length);
// Waits up to 60 s for the next message from the service into `buffer` (capacity in `*length`,
// which becomes the message's length, 0 for an empty one); 0 or a code above.
__attribute__((visibility("default"))) int us_wait(char* buffer, int* length);
// Ends the connection of `soft_name` (any name ends this process's one); 0.
__attribute__((visibility("default"))) int us_clean(const char* soft_name);

#ifdef __cplusplus
}
#endif
