# FTP transfers with fwctl against a local pyftpdlib server on 127.0.0.1 (started here, stopped
# at the end of this fragment): upload, listing, download, and a refused login.
if ! /usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null; then
    printf '\n# (FTP tour skipped: python3-pyftpdlib is not installed)\n'
else
    ftp_dir=$BOARD/ftp
    mkdir -p "$ftp_dir/srv"
    chmod 711 "$BOARD" "$ftp_dir" # the server may run as another user
    setsid timeout 120 /usr/bin/python3 "$here/../../tests/support/ftp_servers.py" pyftpdlib \
        "$ftp_dir/srv" >"$ftp_dir/port" 2>"$ftp_dir/log" &
    ftp_pid=$!
    for _ in $(seq 50); do
        [ -s "$ftp_dir/port" ] && break
        sleep 0.1
    done
    ftp_host=127.0.0.1:$(cat "$ftp_dir/port")
    printf 'secret\n' >"$ftp_dir/password"
    printf 'first line\nsecond line\n' >"$BOARD/tmp/notes.txt"
    printf '\n# a local FTP server on %s (user tester); the password comes from a file\n' "$ftp_host"
    show fwctl ftp put "$ftp_host" notes.txt "$BOARD/tmp/notes.txt" --ascii --user tester \
        --password-file "$ftp_dir/password"
    show fwctl ftp ls "$ftp_host" --user tester --password-file "$ftp_dir/password"
    show fwctl ftp get "$ftp_host" notes.txt "$BOARD/tmp/back.txt" --active --user tester \
        --password-file "$ftp_dir/password"
    show cat "$BOARD/tmp/back.txt"
    printf '\n# a wrong password (from the environment): the code, its meaning, the server'"'"'s reply\n'
    FWCTL_FTP_PASSWORD=wrong show fwctl ftp get "$ftp_host" notes.txt "$BOARD/tmp/x" --user tester || true
    kill -- "-$ftp_pid" 2>/dev/null || true
    wait "$ftp_pid" 2>/dev/null || true
fi
