#!/usr/bin/perl
# The real-plan proof's web server: serves the files below ROOT over HTTP on 127.0.0.1,
# on a port the kernel picks, written to PORT_FILE once it listens. One process per
# connection, keep-alive as apt and curl use it, GET and HEAD only. Each request is logged
# to LOG as "METHOD PATH STATUS". An idle connection is closed after 60 s; the server runs
# until it is sent SIGTERM.
# Usage: serve.pl ROOT PORT_FILE LOG
use strict;
use warnings;
use IO::Socket::INET;

my ($root, $port_file, $log_file) = @ARGV;
die "usage: serve.pl ROOT PORT_FILE LOG\n" unless defined $log_file && -d $root;

my $server = IO::Socket::INET->new(
  LocalAddr => '127.0.0.1', LocalPort => 0, Proto => 'tcp', Listen => 16, ReuseAddr => 1)
  or die "serve.pl: cannot listen on 127.0.0.1: $!\n";
open(my $log, '>>', $log_file) or die "serve.pl: $log_file: $!\n";
$log->autoflush(1);
{
  open(my $pf, '>', "$port_file.new") or die "serve.pl: $port_file: $!\n";
  print $pf $server->sockport(), "\n";
  close $pf;
  rename("$port_file.new", $port_file) or die "serve.pl: $port_file: $!\n";
}
$SIG{CHLD} = 'IGNORE';

sub respond {
  my ($client, $method, $path) = @_;
  my ($status, $body) = ('404 Not Found', "not found\n");
  # Only plain paths below the root: no "..", no query.
  if ($path =~ m{^(/[A-Za-z0-9._/+~-]*)$} && $path !~ m{/\.\.(/|$)}) {
    my $file = "$root$1";
    if (-f $file && open(my $fh, '<:raw', $file)) {
      local $/;
      $body = <$fh> // '';
      close $fh;
      $status = '200 OK';
    }
  }
  print $log "$method $path ", substr($status, 0, 3), "\n";
  my $head = "HTTP/1.1 $status\r\nContent-Length: " . length($body) .
             "\r\nContent-Type: application/octet-stream\r\n\r\n";
  print $client $head;
  print $client $body if $method eq 'GET';
}

sub serve {
  my ($client) = @_;
  $client->autoflush(1);
  binmode $client;
  local $SIG{ALRM} = sub { exit 0 };
  while (1) {
    alarm 60;
    my $line = <$client>;
    last unless defined $line;
    $line =~ s/\r?\n$//;
    next if $line eq '';
    my ($method, $target) = split / /, $line;
    my $close = 0;
    while (defined(my $h = <$client>)) {
      $h =~ s/\r?\n$//;
      last if $h eq '';
      $close = 1 if $h =~ /^Connection:\s*close/i;
    }
    $target //= '/';
    $target =~ s{^http://[^/]+}{};
    if ($method ne 'GET' && $method ne 'HEAD') {
      print $log "$method $target 405\n";
      print $client "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
      next;
    }
    respond($client, $method, $target);
    last if $close;
  }
  exit 0;
}

while (1) {
  my $client = $server->accept or next;
  my $pid = fork;
  if (!defined $pid) { close $client; next; }
  if ($pid == 0) { close $server; serve($client); }
  close $client;
}
