<?php
// Answers the caller's public address as plain text, for Wanlog's built-in endpoint.
header('Content-Type: text/plain; charset=utf-8');
header('Cache-Control: no-store');
echo $_SERVER['REMOTE_ADDR'], "\n";
