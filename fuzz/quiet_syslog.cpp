// The fuzz targets call the library millions of times: its log lines go
// nowhere instead of to the system log.  These definitions come first in
// symbol lookup, also for the calls made inside libtessel.so.
#include <syslog.h>

#include <cstdarg>

extern "C" {
void syslog(int, const char*, ...) {}
void vsyslog(int, const char*, va_list) {}
void __syslog_chk(int, int, const char*, ...) {}
}
