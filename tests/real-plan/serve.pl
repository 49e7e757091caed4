#!/usr/bin/perl
# The real-plan proof's web server: serves the files below ROOT over HTTP on 127.0.0.1,
# on a port the kernel picks, written to PORT_FILE once it listens. One process per
# connection, keep-alive as apt and curl use it, GET and HEAD only. Each request is logged
# to LOG as "METHOD PATH STATUS". An idle connection is closed after 60 s; the server runs
# until it is sent SIGTERM.
#   --times FILE   each request also goes to FILE as "SECONDS METHOD PATH STATUS", SECONDS
#                  being when it came (since the epoch, to the millisecond), so that the
#                  requests of one program's run can be told from those just before it;
#   --faults FILE  read anew at every request, so that a fault can be switched on and off
#                  while the server runs: each line "STATUS PATH" makes every request for
#                  exactly PATH fail with that status ("500 /dists/x/InRelease"); a missing
#                  or empty file means no fault.
# Usage: serve.pl [--times FILE] [--faults FILE] ROOT PORT_FILE LOG
use strict;
use warnings;
use IO::Socket::INET;
use Time::HiRes ();

my ($times_file, $faults_file);
while (@ARGV && $ARGV[0] =~ /^--(times|faults)$/) {
  my $option = shift @ARGV;
  my $value = shift @ARGV;
  die "serve.pl: $option needs a file\n" unless defined $value;
  if ($option eq '--times') { $times_file = $value } else { $faults_file = $value }
}
my ($root, $port_file, $log_file) = @ARGV;
die "usage: serve.pl [--times FILE] [--faults FILE] ROOT PORT_FILE LOG\n"
  unless @ARGV == 3 && -d $root;
my %reason = (403 => 'Forbidden', 404 => 'Not Found', 500 => 'Internal Server Error',
              502 => 'Bad Gateway', 503 => 'Service Unavailable');

my $server = IO::Socket::INET->new(
  LocalAddr => '127.0.0.1', LocalPort => 0, Proto => 'tcp', Listen => 16, ReuseAddr => 1)
  or die "serve.pl: cannot listen on 127.0.0.1: $!\n";
open(my $log, '>>', $log_file) or die "serve.pl: $log_file: $!\n";
$log->autoflush(1);
my $times;
if (defined $times_file) {
  open($times, '>>', $times_file) or die "serve.pl: $times_file: $!\n";
  $times->autoflush(1);
}
{
  open(my $pf, '>', "$port_file.new") or die "serve.pl: $port_file: $!\n";
  print $pf $server->sockport(), "\n";
  close $pf;
  rename("$port_file.new", $port_file) or die "serve.pl: $port_file: $!\n";
}
$SIG{CHLD} = 'IGNORE';

# One line per request in LOG, and with its time in the times file. Each line is one write
# of an append-mode file, so that lines of concurrent connections never mix.
sub record {
  my ($method, $path, $code) = @_;
  print $log "$method $path $code\n";
  printf $times "%.3f %s %s %s\n", Time::HiRes::time(), $method, $path, $code if $times;
}

# The status that the faults file sets for PATH, if any.
sub fault {
  my ($path) = @_;
  return undef unless defined $faults_file && open(my $fh, '<', $faults_file);
  while (my $line = <$fh>) {
    return $1 if $line =~ /^\s*([1-5][0-9][0-9])\s+(\S+)\s*$/ && $2 eq $path;
  }
  return undef;
}

sub respond {
  my ($client, $method, $path) = @_;
  # apt quotes some characters of a package's file name ("+" as %2b).
  $path =~ s/%([0-9A-Fa-f]{2})/chr(hex($1))/ge;
  my ($status, $body) = ('404 Not Found', "not found\n");
  my $fault = fault($path);
  if (defined $fault) {
    my $text = $reason{$fault} // 'Error';
    ($status, $body) = ("$fault $text", "$text (a fault the test set)\n");
  # Only plain paths below the root: no "..", no query.
  } elsif ($path =~ m{^(/[A-Za-z0-9._/+~-]*)$} && $path !~ m{/\.\.(/|$)}) {
    my $file = "$root$1";
    if (-f $file && open(my $fh, '<:raw', $file)) {
      local $/;
      $body = <$fh> // '';
      close $fh;
      $status = '200 OK';
    }
  }
  record($method, $path, substr($status, 0, 3));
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
      record($method, $target, 405);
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
