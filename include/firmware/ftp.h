/* FTP client: control connection, data transfers and one-call transfers.
 *
 * Functions answer 1 for success and 0 for failure unless noted; the server's last reply line,
 * or an error text, stays in the control connection's response buffer (FtpLastResponse). */
#ifndef FIRMWARE_FTP_H
#define FIRMWARE_FTP_H

#include <sys/time.h>

#include "firmware/fw_api.h"

FW_BEGIN_DECLS

/* Size of the receive buffer of a control connection and of the text buffer of an ASCII data
 * connection. */
#define FTP_BUFSIZE 8192
/* Size of the response buffer. */
#define FTP_RESPONSE_SIZE 256

/* Connection directions. */
#define FTP_CONTROL 0
#define FTP_READ 1
#define FTP_WRITE 2

/* Connection modes (option FTP_OPT_CONNMODE). */
#define FTP_PASSIVE 1
#define FTP_ACTIVE 2

/* Options of FtpOptions. */
#define FTP_OPT_CONNMODE 1 /* FTP_PASSIVE or FTP_ACTIVE */
#define FTP_OPT_CALLBACK 2 /* idle callback (FtpCallback cast to long), 0 switches waiting off */
#define FTP_OPT_IDLETIME 3 /* idle time in milliseconds */
#define FTP_OPT_CALLBACKARG 4 /* callback argument (pointer cast to long) */
#define FTP_OPT_CALLBACKBYTES 5 /* call the callback after more than this many bytes (0: never) */

/* Access types of FtpAccess. */
#define FTP_DIR 1 /* name list, NLST */
#define FTP_DIR_VERBOSE 2 /* directory listing, LIST */
#define FTP_FILE_READ 3 /* download, RETR */
#define FTP_FILE_WRITE 4 /* upload, STOR */

/* Transfer modes. */
#define FTP_ASCII 'A'
#define FTP_IMAGE 'I'

typedef struct FtpConnection FtpConnection;

/* Idle callback: called with the waiting connection, its bytes transferred so far and the
 * callback argument; 0 gives the waiting operation up, any other value waits again. The count
 * wraps as an unsigned 32-bit number past 4 GiB (read it as unsigned; past 2 GiB the int shows
 * it negative); the library counts without wrapping inside. */
typedef int (*FtpCallback)(FtpConnection* connection, int transferred, void* arg);

/* One control or data connection, allocated and freed by the library. */
struct FtpConnection {
    char* put; /* where the next received bytes go */
    char* get; /* where the next line starts */
    int socket; /* the connection's socket */
    int available; /* received bytes not yet consumed */
    int free_space; /* room left in the receive buffer */
    char* buffer; /* receive buffer (control), text buffer (ASCII data) or null */
    int direction; /* FTP_CONTROL, FTP_READ or FTP_WRITE */
    FtpConnection* control; /* a data connection's control connection */
    FtpConnection* data; /* a control connection's open data connection */
    int connection_mode; /* FTP_PASSIVE or FTP_ACTIVE */
    struct timeval idle_time; /* longest single wait before the idle callback is called */
    FtpCallback idle_callback; /* null: never wait */
    void* callback_arg;
    int transferred; /* bytes moved on this connection, wrapping as unsigned past 4 GiB */
    int callback_bytes; /* callback interval in bytes (0: none) */
    int bytes_since_callback;
    char response[FTP_RESPONSE_SIZE]; /* last reply line or error text */
    int last_was_cr; /* library use: an ASCII upload's last byte sent was CR */
    int stopped; /* library use: the callback gave this transfer up; further reads give 0 */
    unsigned long long total_bytes; /* library use: bytes moved, without wrapping */
    long long bytes_since_interval; /* library use: bytes since the last interval call */
};

/* Not used by the library itself. */
FW_API extern FtpConnection* DefaultNetbuf;

FW_API void FtpInit(void);
FW_API int FtpConnect(const char* host, FtpConnection** connection);
FW_API int FtpLogin(const char* user, const char* password, FtpConnection* control);
FW_API int FtpOptions(int option, long value, FtpConnection* connection);
FW_API char* FtpLastResponse(FtpConnection* connection);
FW_API int FtpSite(const char* command, FtpConnection* control);
FW_API int FtpSysType(char* buffer, int size, FtpConnection* control);
FW_API int FtpMkdir(const char* path, FtpConnection* control);
FW_API int FtpChdir(const char* path, FtpConnection* control);
FW_API int FtpCDUp(FtpConnection* control);
FW_API int FtpRmdir(const char* path, FtpConnection* control);
FW_API int FtpPwd(char* buffer, int size, FtpConnection* control);
FW_API int FtpSize(const char* path, int* size, char mode, FtpConnection* control);
FW_API int FtpModDate(const char* path, char* buffer, int size, FtpConnection* control);
FW_API int FtpRename(const char* old_path, const char* new_path, FtpConnection* control);
FW_API int FtpDelete(const char* path, FtpConnection* control);
FW_API void FtpQuit(FtpConnection* control);

/* Debug mode: bit 0 echoes commands and replies to standard error, bit 1 appends them with the
 * time to "/tmp/ftpdiag.txt". */
FW_API void mlv_set_debug_mode(int mode);
FW_API void mlv_ftp_debug(const char* text);

/* 0, or -1 after printing the failed fcntl call. */
FW_API int mlvftp_setnonblocking(int fd);
FW_API int mlvftp_setblocking(int fd);
/* Waits until fd is writable: 1 ready, 0 time-out, -1 error. */
FW_API int mlv_socktimeout(int fd, int seconds);

/* Data transfers. */
FW_API int FtpAccess(const char* path, int type, char mode, FtpConnection* control, FtpConnection** data);
FW_API int FtpRead(void* buffer, int size, FtpConnection* data);
FW_API int FtpWrite(const void* buffer, int count, FtpConnection* data);
FW_API int FtpClose(FtpConnection* connection);
FW_API int FtpNlst(const char* local, const char* path, FtpConnection* control);
FW_API int FtpDir(const char* local, const char* path, FtpConnection* control);
FW_API int FtpGet(const char* local, const char* path, char mode, FtpConnection* control);
FW_API int FtpPut(const char* local, const char* path, char mode, FtpConnection* control);

/* One-call transfers: 0 or a negative code (see the README). reply: at least 256 bytes. */
FW_API extern int nError;
FW_API int mlv_select_timeout(FtpConnection* connection, int transferred, void* arg);
FW_API int Mlv_FtpConnect(
    const char* host, int port, const char* user, const char* password, char* reply, FtpConnection** control);
FW_API int Mlv_FtpGet(const char* host, int port, const char* user, const char* password, char mode, const char* local,
    const char* remote, char* reply);
FW_API int Mlv_FtpPut(const char* host, int port, const char* user, const char* password, char mode, const char* local,
    const char* remote, char* reply);
FW_API int Mlv_FtpDir(const char* host, int port, const char* user, const char* password, const char* remote,
    const char* local, char* reply);
FW_API int check_ip(const char* text);
FW_API int mlv_isdigit(const char* text);
FW_API int make_response(const char* reply, char* buffer);
FW_API void mdbg_enable(void);
FW_API void mdbg_disable(void);

FW_END_DECLS

#endif
