/* Preloaded ahead of umockdev's library by the umockdev tests: while armed, the process gets
 * no uevent netlink socket and no inotify instance, as in a sandbox that denies both, so the
 * HID removal watcher starts but cannot watch. Armed for the whole process by
 * PLOVANT03_DENY_WATCH=1 in its environment, or at run time by plovant03_deny_watch(1).
 * Inert otherwise. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>

static int armed;

__attribute__((visibility("default"))) void plovant03_deny_watch(int on) {
    __atomic_store_n(&armed, on ? 1 : 0, __ATOMIC_SEQ_CST);
}

__attribute__((constructor)) static void ArmFromEnvironment(void) {
    const char* value = getenv("PLOVANT03_DENY_WATCH");
    if (value && value[0] == '1') plovant03_deny_watch(1);
}

static int Armed(void) {
    return __atomic_load_n(&armed, __ATOMIC_SEQ_CST);
}

__attribute__((visibility("default"))) int socket(int domain, int type, int protocol) {
    static int (*next)(int, int, int);
    if (domain == AF_NETLINK && Armed()) {
        errno = EACCES;
        return -1;
    }
    if (!next) next = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    return next(domain, type, protocol);
}

__attribute__((visibility("default"))) int inotify_init1(int flags) {
    static int (*next)(int);
    if (Armed()) {
        errno = EMFILE;
        return -1;
    }
    if (!next) next = (int (*)(int))dlsym(RTLD_NEXT, "inotify_init1");
    return next(flags);
}

__attribute__((visibility("default"))) int inotify_init(void) {
    static int (*next)(void);
    if (Armed()) {
        errno = EMFILE;
        return -1;
    }
    if (!next) next = (int (*)(void))dlsym(RTLD_NEXT, "inotify_init");
    return next();
}
