<?php
// The certificate script in a test bed world: it records its call in the journal and does
// what the test told the stand-in "issue_cert.php" to do; no certificate is ever asked for.
passthru('/.world/bin/stand-in issue_cert.php', $status);
exit($status);
