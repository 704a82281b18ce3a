# /etc/dovecot/sieve/brenvok.sieve (compile it with sievec). If the filter
# fails, Sieve keeps the message unchanged.
require ["vnd.dovecot.filter", "fileinto", "mailbox"];
filter "brenvok";
if header :matches "X-Brenvok" "junk*" {
  fileinto :create "Junk";
  stop;
}
