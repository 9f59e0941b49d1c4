#!/usr/bin/env perl
# Reads clang's record layout dump of the hosted headers (-fdump-record-layouts-complete) and
# writes one assertion per record of hosted/include and per member of it, nested members
# included: the record's size and each member's offset as the stand-ins lay them out, as
# "header:line<TAB>static_assert(...);" lines for check-hosted-layouts.sh to replay on the
# platform's headers.
#
#   hosted-layouts.pl INCLUDE_DIR < dump
use strict;
use warnings;

my $dir = shift or die "usage: hosted-layouts.pl INCLUDE_DIR < dump\n";
my %text;    # header path => its lines

# The name a record is known by: its tag, or for `typedef struct { ... } NAME` the typedef's.
sub record_name {
  my ($kind_and_name) = @_;
  return $1 if $kind_and_name =~ /^(?:struct|union) ([A-Za-z_]\w*)$/;
  return undef unless $kind_and_name =~ /^(?:struct|union) \(unnamed at (\Q$dir\E\/[^:]+):(\d+):(\d+)\)$/;
  my ($path, $line, $column) = ($1, $2, $3);
  $text{$path} //= do { open(my $in, '<', $path) or die "$path: $!\n"; [<$in>] };
  my $rest = join('', @{$text{$path}}[$line - 1 .. $#{$text{$path}}]);
  $rest = substr($rest, $column - 1);
  my $depth = 0;
  for my $i (0 .. length($rest) - 1) {
    my $c = substr($rest, $i, 1);
    $depth++ if $c eq '{';
    if ($c eq '}' && --$depth == 0) {
      return substr($rest, $i + 1) =~ /^\s*([A-Za-z_]\w*)/ ? $1 : undef;
    }
  }
  return undef;
}

my ($record, $where, @path, %done);
while (my $line = <STDIN>) {
  if ($line =~ /^\*\*\* Dumping AST Record Layout/) { undef $record; next }
  if ($line =~ /^\s*0 \| ((?:struct|union) .*?)\s*$/ && !defined $record && !@path) {
    my $full = $1;
    my $name = record_name($full);
    next unless defined $name;
    # Only the hosted headers' own records.
    my ($file, $at) = $full =~ /\(unnamed at \Q$dir\E\/([^:]+):(\d+)/;
    if (!defined $file) {
      ($file) = grep { my $t = join('', @{$text{"$dir/$_"} //= do {
          open(my $in, '<', "$dir/$_") or die; [<$in>] }});
        $t =~ /(?:struct|union)\s+\Q$name\E\s*\{/ } map { s{.*/}{}r } glob("$dir/*.h");
      next unless defined $file;
      my $i = 0;
      for (@{$text{"$dir/$file"}}) { $i++; if (/(?:struct|union)\s+\Q$name\E\s*\{/) { $at = $i; last } }
    }
    next if $done{$name}++;
    ($record, $where, @path) = ($name, "hosted/include/$file:$at");
    next;
  }
  next unless defined $record;
  if ($line =~ /^\s*\| \[sizeof=(\d+),/) {
    print "$where\tstatic_assert(sizeof($record) == $1);\n";
    undef $record;
    @path = ();
    next;
  }
  next unless $line =~ /^\s*(\d+)(:\d+-\d+)? \| (\s*)(.*?)\s*$/;
  my ($offset, $bits, $indent, $member) = ($1, $2, length($3), $4);
  my $depth = $indent / 2;    # 1 for the record's own members
  $#path = $depth - 2;        # the enclosing members' names
  my $name = '';
  $name = $1 if $member =~ / / && $member !~ /\)$/ && $member =~ /([A-Za-z_]\w*)$/;
  $path[$depth - 1] = $name;
  next if $name eq '' || defined $bits;
  my $designator = join('.', grep { $_ ne '' } @path);
  print "$where\tstatic_assert(offsetof($record, $designator) == $offset);\n";
}
