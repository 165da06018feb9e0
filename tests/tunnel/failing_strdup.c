// Preloaded into packetferry: strdup of the text "out-of-memory" fails as it would without memory.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <string.h>

char *strdup(const char *s)
{
    static char *(*next)(const char *);
    if (strcmp(s, "out-of-memory") == 0) {
        errno = ENOMEM;
        return NULL;
    }
    if (!next)
        next = (char *(*)(const char *))dlsym(RTLD_NEXT, "strdup");
    return next(s);
}
