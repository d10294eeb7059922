# The failed tests of one shard's googletest output (./test's Windows step): each failed
# test's lines from its start to its verdict are printed and its name is appended to the
# file `names`; a test without a verdict is the one the shard was running when it ended.
# When no test failed, the shard `shard` is named instead and the exit code is 1 (the
# caller then shows the end of the output).
# Usage: awk -v shard=N -v names=FILE -f shard-failures.awk LOG
# Wine's console ends each line with a carriage return, which would stick to a name.
{ sub(/\r$/, "") }
/^\[ RUN      \] / { name = $4; body = $0 "\n"; next }
name != ""          { body = body $0 "\n" }
/^\[  FAILED  \] / && $4 == name { printf "%s", body; print name >>names; name = ""; shown = 1 }
/^\[       OK \] / { name = "" }
END {
    if (name != "") {
        printf "%s(the shard ended here)\n", body
        print name " (the shard ended while it ran)" >>names
    } else if (!shown) {
        print "shard " shard " (no test failed: the end of its output is shown)" >>names
        exit 1
    }
}
