# What the chroot jobs (tools/ci/py314, tools/ci/aarch64) share.  Sourced,
# not run: `. "$root/tools/ci/chroot.sh"` with $root the checkout.

# The Debian mirror apt on this machine already uses.
debian_mirror() {
    local mirror
    mirror="$(grep -rhE '^[[:space:]]*(URIs:|deb[[:space:]])' /etc/apt/sources.list /etc/apt/sources.list.d/ \
                  2>/dev/null | grep -oE 'https?://[^[:space:]]+/debian/?([[:space:]]|$)' | head -n1 \
                  | tr -d '[:space:]' || true)"
    echo "${mirror:-http://deb.debian.org/debian}"
}

# Network, certificates and pip configuration of the host, into chroot $1.
chroot_host_config() {
    local jail="$1"
    cp /etc/resolv.conf "$jail/etc/resolv.conf"
    mkdir -p "$jail/etc/ssl/certs"
    if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
        cp /etc/ssl/certs/ca-certificates.crt "$jail/etc/ssl/certs/ca-certificates.crt"
    fi
    if [ -f /etc/pip.conf ]; then
        cp /etc/pip.conf "$jail/etc/pip.conf"
    fi
    if [ -f "$HOME/.config/pip/pip.conf" ]; then
        mkdir -p "$jail/root/.config/pip"
        cp "$HOME/.config/pip/pip.conf" "$jail/root/.config/pip/pip.conf"
    fi
}

# The sources, fresh, into /root/src of chroot $1 (and an empty /root/dist):
# tests, examples, bench and pyproject.toml (pytest's settings); not the
# build trees, not the venvs.
chroot_copy_sources() {
    local jail="$1"
    rm -rf --one-file-system "$jail/root/src" "$jail/root/dist"
    mkdir -p "$jail/root/src" "$jail/root/dist"
    tar -C "$root" --exclude=./.git --exclude='./.venv*' --exclude=./build --exclude=./dist --exclude=./wheelhouse \
        --exclude='__pycache__' --exclude=.pytest_cache --exclude=.hypothesis -cf - . \
        | tar -C "$jail/root/src" -xf -
}

# chroot_env: the environment a job runs with inside (env -i "${chroot_env[@]}"):
# only what it needs; proxies and pip settings pass.
chroot_env=(PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 CI="${CI:-}"
            PIP_DISABLE_PIP_VERSION_CHECK=1
            SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt
            PIP_CERT=/etc/ssl/certs/ca-certificates.crt)
while IFS='=' read -r name _; do
    case "$name" in
        http_proxy|https_proxy|no_proxy|HTTP_PROXY|HTTPS_PROXY|NO_PROXY|PIP_INDEX_URL|PIP_EXTRA_INDEX_URL|PIP_DEFAULT_TIMEOUT|APP_*)
            chroot_env+=("$name=${!name}") ;;
    esac
done < <(env)
unset name

# The line for $1 in requirements-dev.txt, e.g. pytest>=7.
requirement() {
    grep -E "^$1([<>=!~ ]|$)" "$root/requirements-dev.txt" | head -n1
}
