# User accounts in the board's password, shadow and group files.
mkdir -p "$BOARD/etc"
printf 'root:x:0:0:root:/root:/bin/sh\n' > "$BOARD/etc/passwd"
printf 'root:*:19000:0:99999:7:::\n' > "$BOARD/etc/shadow"
printf 'root:x:0:\nadm:x:4:root\nusers:x:100:\n' > "$BOARD/etc/group"
printf '\n# an operator account: the shadow line gets a crypt hash, never a clear-text password\n'
show fwctl users add op --uid 501 --gid 100 --home /home/op --shell /bin/sh --comment Operator \
    --password-hash '$6$Qv1Rk3$8yGm0dW5Zb2n'
show fwctl users add guest --uid 502 --gid 100 --home /home/guest --shell /bin/sh
show fwctl users list
show fwctl groups add-user adm op
show fwctl groups list
show fwctl users del guest
show cat "$BOARD/etc/passwd" "$BOARD/etc/shadow" "$BOARD/etc/group"
