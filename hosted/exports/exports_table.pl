#!/usr/bin/env perl
# Writes the table of the stand-ins' exports from hosted/include: every routine declared there
# with an export macro (NTKERNELAPI, NTSYSAPI, KSDDKAPI, DECLSPEC_IMPORT) is exported by the
# module its header belongs to, under its own name. A routine declared in these headers without
# an export macro is refused: it would be neither in the table nor of the platform's convention.
#
#   exports_table.pl INCLUDE_DIR OUTPUT
use strict;
use warnings;

my ($dir, $output) = @ARGV;
die "usage: exports_table.pl INCLUDE_DIR OUTPUT\n" unless defined $output;

# The module that exports the routines each header declares.
my %module = ('ntddk.h' => 'ntoskrnl.exe', 'ks.h' => 'ks.sys', 'usbdlib.h' => 'USBD.SYS');
# Routines of ntddk.h that the hardware abstraction layer exports, not the kernel.
my %hal = map { $_ => 1 } qw(KeQueryPerformanceCounter);
my $export = qr/^(?:NTKERNELAPI|NTSYSAPI|KSDDKAPI|DECLSPEC_IMPORT)\b/;

my (@rows, @errors, %seen);
for my $path (sort glob("$dir/*.h")) {
  (my $header = $path) =~ s{.*/}{};
  open(my $in, '<', $path) or die "$path: $!\n";
  my ($depth, $statement, $line, $continued) = (0, '', 0, 0);
  my $start = 0;
  while (my $text = <$in>) {
    $line++;
    # Preprocessor lines, with their continuations, and comments are not declarations.
    if ($continued || $text =~ /^\s*#/) { $continued = $text =~ /\\\s*$/; next }
    $text =~ s{//.*}{};
    next if $text =~ /^\s*extern "C" \{\s*$/;
    next if $depth == 0 && $text =~ /^\s*\}\s*$/;    # the end of an extern "C" block
    for my $char (split //, $text) {
      if ($char eq '{') {
        $statement = '' if $depth == 0;
        $depth++;
      } elsif ($char eq '}') {
        $depth--;
        $statement = '' if $depth == 0;
      } elsif ($depth == 0) {
        $start = $line if $statement =~ /^\s*$/;
        $statement .= $char;
        if ($char eq ';') {
          classify($header, $start, $statement);
          $statement = '';
        }
      }
    }
  }
  close($in);
}

sub classify {
  my ($header, $line, $statement) = @_;
  $statement =~ s/\s+/ /g;
  $statement =~ s/^ //;
  return unless $statement =~ /\(/;
  return if $statement =~ /^(?:typedef|static|static_assert|template|using|return)\b/;
  my ($before) = $statement =~ /^([^(]*)\(/;
  return if $before =~ /=/;                       # a variable and its initialiser
  return if $before =~ /^\s*[A-Z_][A-Z0-9_]*\s*$/;  # a macro's use (DEFINE_GUIDSTRUCT, ...)
  my ($name) = $before =~ /([A-Za-z_]\w*)\s*$/;
  if ($statement !~ $export) {
    push @errors, "$header:$line: $name is declared without an export macro";
    return;
  }
  my $module = $hal{$name} ? 'HAL.dll' : $module{$header};
  if (!defined $module) {
    push @errors, "$header:$line: $name is exported, but no module exports what $header declares";
    return;
  }
  return if $seen{$name}++;
  push @rows, sprintf("    {\"%s\", \"%s\", reinterpret_cast<void *>(&%s)},\n", $module, $name,
                      $name);
}

if (@errors) {
  print STDERR "exports_table: $_\n" for @errors;
  exit 1;
}
open(my $out, '>', "$output.new") or die "$output: $!\n";
print $out "// Written by hosted/exports/exports_table.pl from hosted/include: do not edit.\n";
print $out @rows;
close($out);
rename("$output.new", $output) or die "$output: $!\n";
